#include "platform/deep_link.h"

namespace corvane::platform {

// Placeholder until deep links are built.
DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
void DeepLinks::handle_args(const std::vector<std::string>&) {}
void DeepLinks::listen(Listener listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(std::move(listener));
}
std::optional<std::string> DeepLinks::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}
Result<void> DeepLinks::register_schemes(const std::filesystem::path&,
                                         const std::filesystem::path&) const {
  return {};
}
std::optional<std::string> parse_url(const std::string&) { return std::nullopt; }

}  // namespace corvane::platform
