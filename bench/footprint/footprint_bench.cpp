// What the agent costs on a desktop, beside a bare GTK 3 window with one WebKitGTK 4.1 web
// view on the same page, in one run: each process tree's PSS, private memory and CPU over a
// measuring window, first with the agent's window shown, then after a close request has
// hidden it. The bare window stays shown throughout; the ratios compare the agent in each
// phase with the bare window in the same phase.
//
//   footprint_bench [--seconds N] [--settle N] [--test-env] [VARIANT ...]
//
// Every tree runs under an Xvfb, a session bus and a HOME of its own. The page is a small
// timesheet on 127.0.0.1:3030, loaded by the agent as CORVANE_APP_URL http://localhost:3030/
// (an allowed origin) with tracking switched on by the page. By default the web views get a
// desktop's environment (GL compositing available through Mesa's software renderer; only
// WebKit's sandbox is off, as it cannot start as root in a container); --test-env gives them
// the end-to-end tests' environment instead (compositing and DMA-BUF rendering off).
// A VARIANT is a further bare window with levers switched on, joined by "+"
// ("accel-never+cache-viewer+hide"; see bare_window.cpp); one with "hide" is sent the close
// request too.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace corvane;
using corvane::testing::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kPage[] = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Timesheet</title>
<style>
  body { font-family: sans-serif; margin: 0; background: #f8fafc; color: #1e293b; }
  header { display: flex; justify-content: space-between; align-items: center;
           padding: 16px 24px; background: #1e3a8a; color: white; }
  h1 { margin: 0; font-size: 20px; }
  main { padding: 24px; }
  table { border-collapse: collapse; width: 100%; }
  td, th { border-bottom: 1px solid #cbd5e1; padding: 6px 10px; text-align: left; }
  tr:nth-child(even) { background: #eef2ff; }
  .bar { height: 10px; background: #3b82f6; border-radius: 5px; }
</style></head>
<body><header><h1>This week</h1><span id="clock"></span></header>
<main><table id="rows"><tr><th>Project</th><th>Task</th><th>Hours</th><th></th></tr></table>
<p id="status">status: -</p></main>
<script>
const bridge = window.__CORVANE__;
const post = (path, v) => fetch(path, { method: "POST", body: JSON.stringify(v) });
const clock = document.getElementById("clock");
const tick = () => { clock.textContent = new Date().toISOString().slice(11, 19); };
tick();
setInterval(tick, 1000);
const rows = document.getElementById("rows");
for (let i = 0; i < 40; ++i) {
  const tr = document.createElement("tr");
  const hours = ((i * 37) % 80) / 10;
  tr.innerHTML = "<td>Project " + (i % 7) + "</td><td>Task number " + i + "</td><td>" +
    hours.toFixed(1) + "</td><td><div class=bar style='width:" + hours * 12 + "px'></div></td>";
  rows.appendChild(tr);
}
(async () => {
  if (bridge) {
    await bridge.invoke("set_tracking", { enabled: true });
    await bridge.listen("desktop-auth", (e) => post("/report-auth", e.payload));
    const status = async () => {
      const s = await bridge.invoke("desktop_status");
      document.getElementById("status").textContent = "tracking: " + s.trackingEnabled;
    };
    await status();
    setInterval(() => status().catch(() => {}), 15000);
  }
  await post("/report-ready", { agent: !!bridge, search: location.search });
})();
</script></body></html>)HTML";

// A process and all of its living descendants, the root first.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out = testing::descendants_of(root);
  out.insert(out.begin(), root);
  return out;
}

std::string command_name(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

struct Memory {
  double pss_kb = 0;
  double private_kb = 0;
};

// From smaps_rollup: Pss, and Private_Clean + Private_Dirty.
Memory memory_of(pid_t pid) {
  Memory m;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  double kb = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    if (!(l >> key >> kb)) continue;
    if (key == "Pss:") m.pss_kb += kb;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += kb;
  }
  return m;
}

// User plus system CPU time in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11) utime = std::atoll(field.c_str());
    if (i == 12) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

struct Figures {
  int processes = 0;
  double pss_mb = 0;
  double private_mb = 0;
  double cpu_percent = 0;                         // of one core
  std::map<std::string, double> private_by_name;  // the last sample's, in MB
};

// One measured tree: the agent, the bare window, or a bare window with levers.
struct Tree {
  Tree(std::string l, std::string t, bool h) : label(std::move(l)), title(std::move(t)), hides(h) {}
  std::string label;
  std::string title;  // of its window
  bool hides;
  std::vector<std::string> levers;      // bare_window's options
  std::optional<unsigned long> window;  // once found
  std::unique_ptr<e2e::Desktop> desktop = std::make_unique<e2e::Desktop>();
  std::unique_ptr<testing::Process> bare;  // unset for the agent
  pid_t root() { return bare ? bare->pid() : desktop->process().pid(); }

  // Measuring state of the current phase.
  std::map<pid_t, long long> ticks_at_start;
  std::vector<Memory> samples;
  Figures figures;
};

void begin_phase(Tree& t) {
  t.ticks_at_start.clear();
  t.samples.clear();
  for (pid_t p : process_tree(t.root())) t.ticks_at_start[p] = cpu_ticks(p);
}

void sample(Tree& t) {
  Memory sum;
  t.figures.private_by_name.clear();
  for (pid_t p : process_tree(t.root())) {
    Memory m = memory_of(p);
    sum.pss_kb += m.pss_kb;
    sum.private_kb += m.private_kb;
    t.figures.private_by_name[command_name(p)] += m.private_kb / 1024;
  }
  t.samples.push_back(sum);
}

void end_phase(Tree& t, double seconds) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<pid_t> tree = process_tree(t.root());
  long long ticks = 0;
  for (pid_t p : tree) {
    auto at = t.ticks_at_start.find(p);
    ticks += cpu_ticks(p) - (at == t.ticks_at_start.end() ? 0 : at->second);
  }
  Memory mean;
  for (const Memory& m : t.samples) {
    mean.pss_kb += m.pss_kb / t.samples.size();
    mean.private_kb += m.private_kb / t.samples.size();
  }
  t.figures.processes = static_cast<int>(tree.size());
  t.figures.pss_mb = mean.pss_kb / 1024;
  t.figures.private_mb = mean.private_kb / 1024;
  t.figures.cpu_percent = 100.0 * ticks / hz / seconds;
}

// Prints the phase's figures and ratios, and whether the agent stays within `private_goal`
// times the bare window's private memory and, when `cpu_goal` is set, within its CPU.
void print_phase(const char* phase, std::vector<Tree>& trees, double private_goal, bool cpu_goal) {
  std::printf("\n%s\n", phase);
  std::printf("  %-34s %5s %9s %12s %8s   private by process (MB)\n", "tree", "procs", "PSS MB",
              "private MB", "CPU %");
  for (Tree& t : trees) {
    const Figures& f = t.figures;
    std::string parts;
    for (const auto& [name, mb] : f.private_by_name) {
      char b[96];
      std::snprintf(b, sizeof(b), "%s%s %.1f", parts.empty() ? "" : ", ", name.c_str(), mb);
      parts += b;
    }
    std::printf("  %-34s %5d %9.1f %12.1f %8.3f   %s\n", t.label.c_str(), f.processes, f.pss_mb,
                f.private_mb, f.cpu_percent, parts.c_str());
  }
  const Figures& agent = trees[0].figures;
  const Figures& bare = trees[1].figures;
  std::printf("  %-34s %5s %9.2f %12.2f %8.2f\n", "ratio agent/bare", "",
              agent.pss_mb / bare.pss_mb, agent.private_mb / bare.private_mb,
              bare.cpu_percent > 0 ? agent.cpu_percent / bare.cpu_percent : 0.0);
  const bool memory_met = agent.private_mb <= private_goal * bare.private_mb;
  const bool cpu_met = !cpu_goal || agent.cpu_percent <= bare.cpu_percent;
  std::printf("  goal: private memory at most %.1fx the bare window's%s: %s\n", private_goal,
              cpu_goal ? ", CPU at most the bare window's" : "",
              memory_met && cpu_met ? "met" : "NOT met");
  std::fflush(stdout);
}

void measure(std::vector<Tree>& trees, int seconds) {
  for (Tree& t : trees) begin_phase(t);
  const int every = 5;
  for (int s = 0; s < seconds; s += every) {
    testing::sleep_ms(1000 * std::min(every, seconds - s));
    for (Tree& t : trees) sample(t);
  }
  for (Tree& t : trees) end_phase(t, seconds);
}

int usage() {
  std::fprintf(stderr,
               "usage: footprint_bench [--seconds N] [--settle N] [--test-env] [VARIANT ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::testing::own_descendants();
  int seconds = 60;
  int settle = 15;
  bool test_env = false;
  std::vector<std::string> variants;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (a == "--test-env") {
      test_env = true;
    } else if (!a.empty() && a[0] != '-') {
      variants.push_back(a);
    } else {
      return usage();
    }
  }
  if (seconds <= 0 || settle < 0) return usage();

  testing::Process::Env webkit_env;
  if (!test_env) {
    for (const char* k : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                          "LIBGL_ALWAYS_SOFTWARE"}) {
      webkit_env[k] = std::nullopt;
    }
  }

  e2e::WebServer app(3030);
  app.page("/", kPage);

  std::vector<Tree> trees;
  trees.emplace_back("agent", "Corvane Desktop", true);
  trees.emplace_back("bare web view", "Bare web view", false);
  for (const std::string& v : variants) {
    Tree t("bare " + v, "Bare web view", false);
    std::stringstream parts(v);
    for (std::string part; std::getline(parts, part, '+');) t.levers.push_back(part);
    t.hides = std::find(t.levers.begin(), t.levers.end(), "hide") != t.levers.end();
    trees.push_back(std::move(t));
  }

  {
    testing::Process::Env env = webkit_env;
    env["CORVANE_APP_URL"] = "http://localhost:3030/";
    trees[0].desktop->start(env);
  }
  for (size_t i = 1; i < trees.size(); ++i) {
    Tree& t = trees[i];
    testing::Process::Env env = t.desktop->env();
    for (const auto& [k, v] : webkit_env) env[k] = v;
    std::vector<std::string> cmd{CORVANE_BARE_WINDOW,
                                 "http://localhost:3030/?bare=" + std::to_string(i)};
    cmd.insert(cmd.end(), t.levers.begin(), t.levers.end());
    t.bare = std::make_unique<testing::Process>(cmd, env, t.desktop->home() / "bare.out",
                                                t.desktop->home() / "bare.err");
  }

  if (!testing::eventually([&] { return app.reports("/report-ready").size() == trees.size(); },
                           120s)) {
    std::fprintf(stderr, "not every page reported ready (%zu of %zu)\n%s\n",
                 app.reports("/report-ready").size(), trees.size(),
                 trees[0].desktop->stderr_text().c_str());
    return 1;
  }
  for (Tree& t : trees) {
    if (!(t.window = t.desktop->find_window(t.title))) {
      std::fprintf(stderr, "no window for %s\n", t.label.c_str());
      return 1;
    }
  }
  std::printf("footprint: %d s per phase after %d s to settle, %s environment\n", seconds, settle,
              test_env ? "the tests'" : "a desktop's");
  std::fflush(stdout);

  testing::sleep_ms(1000 * settle);
  measure(trees, seconds);
  print_phase("window shown", trees, 0.8, false);

  for (Tree& t : trees) {
    if (!t.hides) continue;
    const std::optional<unsigned long> win = t.window;
    if (!win || !e2e::request_close(t.desktop->display(), *win) ||
        !testing::eventually([&] { return e2e::window_hidden(t.desktop->display(), *win); })) {
      std::fprintf(stderr, "the close request did not hide %s\n", t.label.c_str());
      return 1;
    }
  }
  testing::sleep_ms(1000 * settle);
  measure(trees, seconds);
  print_phase("agent's window hidden (the bare window still shown)", trees, 0.6, true);

  for (Tree& t : trees) {
    if (!t.bare && !t.desktop->process().running()) {
      std::fprintf(stderr, "the agent ended during the run\n%s\n",
                   t.desktop->stderr_text().c_str());
      return 1;
    }
  }
  return 0;
}
