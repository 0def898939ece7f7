// Where the identity is kept: the abstract Store and FileStore, which keeps it as "identity.json" in a
// private state directory and replaces it atomically on every change.
//
// FileStore opens the directory without following a link and requires it to be closed to group and
// others (0700 or stricter); the file must be a private regular file of at most 16384 bytes. A missing
// file is reported with the system's "does not exist" error (base::IsNotExist), so that a caller can
// tell a new installation from a damaged one.
#pragma once

#include <optional>
#include <string>

#include "internal/agentauth/identity.h"
#include "internal/base/file.h"
#include "internal/base/result.h"

namespace vexa::agentauth {

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Identity> Load() const = 0;
  virtual base::Result<void> Save(const Identity& id) const = 0;
};

struct Owner {
  int64_t UID = 0;
  int64_t GID = 0;
};

inline constexpr size_t kMaxIdentitySize = 16384;

class FileStore : public Store {
 public:
  FileStore() = default;
  explicit FileStore(std::string dir, std::optional<Owner> owner = std::nullopt)
      : Dir(std::move(dir)), owner(owner) {}

  std::string Dir;
  // When set, the identity file is given this owner and group when written.
  std::optional<Owner> owner;

  base::Result<Identity> Load() const override;
  base::Result<void> Save(const Identity& id) const override;
  // Remove removes the identity file and flushes the directory; a file that is not there is no error.
  base::Result<void> Remove() const;

  // dir opens and checks the state directory.
  base::Result<base::Fd> dir() const;
};

}  // namespace vexa::agentauth
