#include "classify/classify.h"

namespace corvane {

bool is_browser_app(std::string_view) { return false; }
int64_t effective_min_group(std::optional<int64_t> m) {
  return m ? std::max<int64_t>(*m, 1) : DEFAULT_MIN_GROUP_MINUTES;
}
DayClassification classify_day(std::string_view, const std::vector<Candidate>&,
                               std::optional<int64_t>, bool, Store&, Timestamp) {
  return {};
}
std::vector<PendingActivityItem> list_pending_activity(std::string_view,
                                                       const std::vector<Candidate>&,
                                                       std::optional<int64_t>, bool, Store&,
                                                       Timestamp) {
  return {};
}
bool reoffer_allowed(const ActivityGroup&, const std::unordered_map<std::string, LlmSkip>&,
                     Timestamp) {
  return true;
}

}  // namespace corvane
