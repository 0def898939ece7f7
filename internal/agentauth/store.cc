#include "internal/agentauth/store.h"
#include "internal/base/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexa::agentauth {

using base::Fail;
using base::Result;

namespace {
constexpr const char* kFileName = base::kIdentityFileName;
}

Result<base::Fd> FileStore::dir() const {
  auto d = base::OpenDirectory(Dir);
  if (!d) return Fail(d.error());
  struct stat st;
  if (::fstat(d->get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return Fail("identity directory must be private (0700)");
  }
  return std::move(*d);
}

Result<Identity> FileStore::Load() const {
  if (Dir.empty() || Dir[0] != '/') return Fail("state directory must be absolute");
  auto d = dir();
  if (!d) return Fail(d.error());
  auto f = base::OpenAt(d->get(), kFileName, O_RDONLY);
  if (!f) return Fail(f.error());
  struct stat st;
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Fail("identity must be a private regular file (0600)");
  }
  auto data = base::ReadAtMost(f->get(), kMaxIdentitySize + 1);
  if (!data || data->size() > kMaxIdentitySize) return Fail("identity file too large");
  return DecodeIdentity(*data);
}

Result<void> FileStore::Save(const Identity& id) const {
  auto d = dir();
  if (!d) return Fail(d.error());
  auto suffix = NewSecret();
  if (!suffix) return Fail(suffix.error());
  auto encoded = EncodeIdentity(id);
  if (!encoded) return Fail(encoded.error());
  std::optional<base::FileOwner> fo;
  if (owner) fo = base::FileOwner{static_cast<uid_t>(owner->UID), static_cast<gid_t>(owner->GID)};
  return base::ReplaceFileAt(d->get(), kFileName, *encoded, 0600, ".identity-" + *suffix, fo);
}

Result<void> FileStore::Remove() const {
  auto d = dir();
  if (!d) return Fail(d.error());
  if (::unlinkat(d->get(), kFileName, 0) != 0 && errno != ENOENT) {
    return Fail(base::Error::FromErrno(std::string("remove ") + kFileName, errno));
  }
  return base::Sync(d->get());
}

}  // namespace vexa::agentauth
