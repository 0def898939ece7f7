#include "internal/admin/doctor_checks.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/agent/queue.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using Level = DoctorCheck::Level;

void queueChecks(const agent::Config& cfg, base::Time now, std::vector<DoctorCheck>& out,
                 base::MonoClock::duration* lock_held) {
  const auto opening = base::MonoClock::now();
  auto q = agent::Queue::OpenForReading(cfg.StateDir);
  if (!q) {
    if (base::IsNotExist(q.error())) {
      out.push_back(ok("queue.store", "no queue file yet; the agent creates it at its first cycle"));
    } else if (base::Is(q.error(), agent::ErrQueueBusy())) {
      out.push_back(skipped("queue.store", "held by a running agent's cycle; run the doctor again when it has ended"));
    } else {
      struct stat st {};
      const std::string path = agent::cleanPath(cfg.StateDir) + "/" + base::kQueueFileName;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        out.push_back(ok("queue.store", "queue file is empty; the agent initialises it at its next cycle"));
        return;
      }
      out.push_back(failure("queue.store", "queue cannot be opened: " + q.error().message(),
                            "stop the agent, move " + shellQuote(path) +
                                " aside (its evidence is lost) and let the agent make a new one"));
    }
    return;
  }
  const std::string path = agent::cleanPath(cfg.StateDir) + "/" + base::kQueueFileName;
  if (auto c = (*q)->check(); !c) {
    out.push_back(failure("queue.store", "the store's consistency check failed: " + c.error().message(),
                          "stop the agent, move " + shellQuote(path) +
                              " aside (its evidence is lost) and let the agent make a new one"));
    return;
  }
  auto sum = (*q)->summary();
  (*q)->Close();
  if (lock_held != nullptr) *lock_held = base::MonoClock::now() - opening;
  if (!sum) {
    out.push_back(failure("queue.store", "a queued record cannot be read: " + sum.error().message(),
                          "stop the agent, move " + shellQuote(path) + " aside and let the agent make a new one"));
    return;
  }
  out.push_back(ok("queue.store", "the store's consistency check passed; chain at sequence " +
                                      std::to_string(sum->Sequence)));
  const std::string count = std::to_string(sum->Queued) + " of at most " + std::to_string(agent::maxQueued) + " records";
  if (sum->Queued >= agent::maxQueued) {
    out.push_back(failure("queue.records", "queue full: " + count,
                          "the agent cannot deliver: fix the service checks; new evidence is refused until it drains"));
  } else if (sum->Queued > agent::maxQueued / 2) {
    out.push_back(warning("queue.records", "queue more than half full: " + count,
                          "the agent is not delivering: see the service and identity checks"));
  } else {
    out.push_back(ok("queue.records", count + " waiting"));
  }
  if (!sum->Oldest) {
    out.push_back(ok("queue.oldest", "nothing waiting"));
    return;
  }
  base::Time sealed = sum->Oldest->EventTime;
  auto doc = nlohmann::json::parse(sum->Oldest->Canonical, nullptr, false);
  if (doc.is_object() && doc.contains("evidence_time") && doc["evidence_time"].is_string()) {
    if (auto t = base::ParseRFC3339(doc["evidence_time"].get<std::string>())) sealed = *t;
  }
  const base::Duration age = now > sealed ? now - sealed : base::Duration(0);
  const std::string what = "oldest record (sequence " + std::to_string(sum->Oldest->Sequence) + ") sealed " +
                           ago(age) + " ago";
  if (age > std::chrono::hours(24)) {
    out.push_back(warning("queue.oldest", what, "the agent has not delivered for a day: see the service checks"));
  } else {
    out.push_back(ok("queue.oldest", what));
  }
}

}  // namespace vexa::admin
