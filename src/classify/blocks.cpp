#include "classify/classify.h"

namespace corvane {

std::vector<EffectiveSpan> collect_effective_spans(const std::vector<Span>&,
                                                   const std::vector<const Span*>&) {
  return {};
}
std::vector<size_t> non_web_span_indices(const std::vector<Span>&, size_t, size_t) { return {}; }
EvidenceItem block_evidence_item(std::string_view, const BlockKeyAggregate&) { return {}; }
std::vector<Draft> build_block_drafts(std::string_view, const AssignmentMap&, int64_t, Store&) {
  return {};
}

}  // namespace corvane
