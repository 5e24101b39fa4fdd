#pragma once
// The queue of derivatives a committed master owes (proxies, thumbnails, renditions). Jobs
// live in the catalogue, so a restarted server picks up where the last run stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace store {

class DerivationStore {
 public:
  virtual ~DerivationStore() = default;

  // A job in `state` ("queued", or "failed" with its error for what cannot be made here).
  virtual void queue_derivation(const std::string& source_artifact_id,
                                const std::string& target_role, const std::string& state,
                                const std::optional<std::string>& error,
                                const std::string& now) = 0;
  // Takes the oldest queued job whose master is committed and live, marking it running.
  virtual std::optional<records::DerivationJob> claim_derivation_job(const std::string& now) = 0;
  virtual void finish_derivation_job(const std::string& job_id, const std::string& state,
                                     const std::optional<std::string>& error,
                                     const std::string& now) = 0;
  // Jobs left running by a stopped server go back to the queue.
  virtual std::int64_t requeue_running_jobs(const std::string& now) = 0;
  virtual std::vector<records::DerivationJob> jobs_of_source(
      const std::string& source_artifact_id) = 0;
  // Failed jobs of live masters with the master they were made from, newest failure first.
  virtual std::vector<records::FailedDerivation> failed_derivations() = 0;
};

}  // namespace store
