// The bridge under local clients that misbehave, with the server in a process of its own so
// that its resident memory can be read from /proc:
//   json    reading a 512 KiB JSON array (numbers; span objects) as the routes do;
//   hold    2,000 connections that each send all but one byte of a largest body, to /open and
//           to /spans with and without the key: the server's growth and what is left 5 s
//           after they close, /health latency throughout, a keyed 20-span batch meanwhile;
//   reset   waves of 150 clients that post a 512 KiB JSON array to /open and reset: how long
//           after the last reset /health answers;
//   slow    slowhttptest -H -c 3000 -r 3000 and -B -c 3000 -r 3000 against the server, with
//           /health probed from another client all along.
// Usage: bridge_stress_bench [json|hold|reset|slow]... (all when none is named).
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "common/app_handle.h"
#include "common/crypto.h"
#include "common/json.h"
#include "http_client.h"
#include "null_app.h"
#include "store/store.h"
#include "timing.h"
#include "watcher/watcher.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using testing::http_request;
using testing::HttpConnection;

constexpr const char* kKey = "stress-key";

using bench::ms_since;
using bench::NullApp;
using bench::percentile;

void raise_open_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The bridge server of a child process: this program run anew with "--serve", so that its
// memory is its own. Writes the bound port to standard output and serves until killed.
int serve(const char* dir) {
  raise_open_file_limit();
  auto store = open_store(dir);
  store->set_setting("bridgeKey", bridge_key_digest(kKey));
  auto watcher = std::make_shared<Watcher>();
  watcher->tracking_enabled = true;
  BridgeServer server(std::make_shared<NullApp>(), store, watcher,
                      std::make_shared<BridgeState>(0));
  auto port = server.bind(0);
  uint16_t p = port.ok() ? port.value() : 0;
  if (write(STDOUT_FILENO, &p, sizeof(p)) != sizeof(p)) return 1;
  close(STDOUT_FILENO);
  server.run();
  return 0;
}

// A bridge server in a child process, on a port the system chooses, with the key set and
// tracking on.
class ServerProcess {
 public:
  ServerProcess() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-stress-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the bench, also when the bench aborts or is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl("/proc/self/exe", "bridge_stress_bench", "--serve", dir_.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof(port_)) != sizeof(port_) || port_ == 0) std::abort();
    close(fds[0]);
  }
  ~ServerProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  // Resident memory of the server in MiB.
  double rss_mib() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/statm").c_str(), "r");
    if (!f) return 0;
    long size = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// GET /health on a new connection every `every_ms`, from a thread of its own, until stopped.
class HealthProbe {
 public:
  HealthProbe(uint16_t port, int every_ms) {
    thread_ = std::thread([this, port, every_ms] {
      while (!stop_) {
        auto t = Clock::now();
        std::optional<testing::HttpReply> r;
        HttpConnection c(port);
        if (c.send(http_request("GET", "/health"))) r = c.read_reply();
        const double ms = ms_since(t);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (r && r->status == 200) {
            latencies_.push_back(ms);
            if (ms > 100) slow_.push_back(ms_since(start_));
          } else {
            ++failed_;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
      }
    });
  }
  ~HealthProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void print(const char* label) {
    std::lock_guard<std::mutex> lock(mu_);
    std::printf("  /health %-28s %zu answered, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                label, latencies_.size(), failed_, percentile(latencies_, 0.5),
                percentile(latencies_, 0.99), percentile(latencies_, 1.0));
    for (double at : slow_) std::printf("    an answer over 100 ms at %.0f ms\n", at);
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::vector<double> slow_;  // when the answers over 100 ms came, ms after the start
  Clock::time_point start_ = Clock::now();
  int failed_ = 0;
};

std::string span_batch(int spans, Timestamp base) {
  std::string body = R"({"spans":[)";
  for (int i = 0; i < spans; ++i) {
    json::Out s;
    s["host"] = "site" + std::to_string(i) + ".example.com";
    s["title"] = "Page " + std::to_string(i);
    s["startTs"] = base + i * 1000LL;
    s["endTs"] = base + i * 1000LL + 120000;
    body += (i ? "," : "") + json::write(s);
  }
  return body + "]}";
}

std::string number_array() {
  std::string a = "[";
  while (a.size() < MAX_BRIDGE_BODY_BYTES - 2) a += "1,";
  a.back() = ']';
  return a;
}

void bench_json() {
  std::printf("Reading a 512 KiB JSON body (median of 21):\n");
  const std::string numbers = number_array();
  std::string spans = R"({"spans":[)";
  for (int i = 0; spans.size() < MAX_BRIDGE_BODY_BYTES - 200; ++i) {
    json::Out s;
    s["host"] = "site" + std::to_string(i % 97) + ".example.com";
    s["title"] = "Page " + std::to_string(i) + " of the documentation - section overview";
    s["startTs"] = 1700000000000LL + i * 1000LL;
    s["endTs"] = 1700000000000LL + i * 1000LL + 120000;
    spans += (i ? "," : "") + json::write(s);
  }
  spans += "]}";
  auto time = [](auto&& f) {
    std::vector<double> v;
    for (int i = 0; i < 21; ++i) {
      auto t = Clock::now();
      f();
      v.push_back(ms_since(t));
    }
    return percentile(v, 0.5);
  };
  std::printf("  array of numbers, as /open (%zu bytes):  %6.2f ms\n", numbers.size(), time([&] {
                auto v = json::parse(numbers);
                if (!v.ok() || read_open_request(v.value()).ok()) std::abort();
              }));
  std::printf("  span batch, as /spans (%zu bytes):       %6.2f ms\n", spans.size(), time([&] {
                if (!parse_span_batch(spans).ok()) std::abort();
              }));
}

std::string largest_body_head(const std::string& target, const std::string& authorization) {
  testing::HttpHeaders headers = {{"Content-Length", std::to_string(MAX_BRIDGE_BODY_BYTES)}};
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return http_request("POST", target, headers);
}

void bench_hold() {
  std::printf("\n2,000 connections holding 524,287 of 524,288 body bytes:\n");
  ServerProcess server;
  const uint16_t port = server.port();
  // Warm up: a few ordinary requests, a largest batch among them.
  for (int i = 0; i < 3; ++i) testing::http_exchange(port, http_request("GET", "/health"));
  const double base = server.rss_mib();
  double peak = base;

  std::vector<std::string> head_list;
  const std::string heads[] = {
      largest_body_head("/open", ""),
      largest_body_head("/spans", std::string("Bearer ") + kKey),
      largest_body_head("/spans", ""),
      largest_body_head("/spans", "Bearer wrong"),
  };
  HealthProbe probe(port, 20);
  for (int i = 0; i < 2000; ++i) head_list.push_back(heads[i % 4]);
  testing::BodySenders holders(port, head_list, std::string(MAX_BRIDGE_BODY_BYTES - 1, '1'));
  const auto start = Clock::now();
  double batch_ms = -1;
  std::string batch_answer;
  while (ms_since(start) < 15000) {
    const bool more = holders.pump_once();
    peak = std::max(peak, server.rss_mib());
    if (batch_ms < 0 && ms_since(start) > 3000) {
      // A keyed batch while the bodies are held.
      auto t = Clock::now();
      auto r = testing::http_exchange(
          port, http_request("POST", "/spans", {{"Authorization", std::string("Bearer ") + kKey}},
                             span_batch(20, now_ms() - 86400000)));
      batch_ms = ms_since(t);
      batch_answer = r ? r->body : "(none)";
    }
    if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t complete = holders.complete(), still_open = holders.open();
  probe.stop();
  holders.close_all();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double after = server.rss_mib();
  std::printf(
      "  connections: 2000 opened, %zu of them sent 524,287 bytes, %zu not closed by the server "
      "at the end\n",
      complete, still_open);
  std::printf(
      "  server RSS: %.1f MiB before, peak %.1f MiB (+%.1f), %.1f MiB 5 s after close "
      "(+%.1f)\n",
      base, peak, peak - base, after, after - base);
  std::printf("  keyed 20-span batch meanwhile: %s in %.1f ms\n", batch_answer.c_str(), batch_ms);
  probe.print("while held:");
}

void bench_reset() {
  std::printf("\nWaves of 150 clients posting a 512 KiB JSON array to /open and resetting:\n");
  ServerProcess server;
  const uint16_t port = server.port();
  const std::string array = number_array();
  const std::vector<std::string> heads(
      150, http_request("POST", "/open", {{"Content-Length", std::to_string(array.size())}}));
  std::vector<double> after_last;
  for (int wave = 0; wave < 5; ++wave) {
    // Everything of the arrays that the sockets take within a second, then resets.
    testing::BodySenders clients(port, heads, array);
    clients.pump(1000);
    clients.reset_all();
    const auto last_reset = Clock::now();
    auto r = testing::http_exchange(port, http_request("GET", "/health"));
    after_last.push_back(ms_since(last_reset));
    if (!r || r->status != 200) std::printf("  wave %d: /health failed\n", wave);
  }
  std::printf("  /health after the last reset: max %.2f ms over %zu waves (median %.2f ms)\n",
              percentile(after_last, 1.0), after_last.size(), percentile(after_last, 0.5));
}

void bench_slow() {
  for (const char* mode : {"-H", "-B"}) {
    std::printf("\nslowhttptest %s -c 3000 -r 3000 -l 30, /health probed every 100 ms:\n", mode);
    ServerProcess server;
    const std::string url = std::string("http://127.0.0.1:") + std::to_string(server.port()) +
                            (std::strcmp(mode, "-B") == 0 ? "/open" : "/health");
    HealthProbe probe(server.port(), 100);
    // Its own summary: the last lines of its report (connected, closed, service available).
    const std::string command = std::string("slowhttptest ") + mode +
                                " -c 3000 -r 3000 -l 30 -i 10 -u " + url +
                                " 2>&1 | sed 's/\x1b\\[[0-9;]*m//g' | tail -n 11";
    const auto t = Clock::now();
    FILE* out = popen(command.c_str(), "r");
    char line[512];
    std::string report;
    while (out && std::fgets(line, sizeof(line), out)) report += line;
    const int rc = out ? pclose(out) : -1;
    probe.stop();
    if (rc != 0) std::printf("  slowhttptest ended with %d (is it installed?)\n", rc);
    std::printf("  slowhttptest ran %.1f s; the end of its report:\n%s", ms_since(t) / 1000,
                report.c_str());
    std::printf("  server RSS at the end: %.1f MiB\n", server.rss_mib());
    probe.print("during the attack:");
  }
}

}  // namespace

int main(int argc, char** argv) {
  raise_open_file_limit();
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
  std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](const char* name) {
    return parts.empty() || std::find(parts.begin(), parts.end(), name) != parts.end();
  };
  if (wanted("json")) bench_json();
  if (wanted("hold")) bench_hold();
  if (wanted("reset")) bench_reset();
  if (wanted("slow")) bench_slow();
  return 0;
}
