#include "classify/classify.h"

namespace corvane {

GenerateDraftsResult build_drafts(std::string_view, const std::vector<Candidate>&,
                                  std::optional<int64_t>, std::vector<Assignment>, bool, Store&,
                                  Timestamp) {
  return {};
}
Draft candidate_day_draft(std::string_view, const std::string&, CandidateAccumulator) { return {}; }

}  // namespace corvane
