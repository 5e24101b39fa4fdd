// Waits on loopback for the benchmark page's one report, prints the medians
// and 95th percentiles of both round trips, and exits.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// The vector comes by value, so sorting leaves the caller's samples in order. The result is the
// sample at the nearest rank, not a mix of two: with 20 samples, p 0.95 gives 0.95 * 19 + 0.5 =
// 18.55, so index 18, the second largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 27871;
  httplib::Server server;
  std::promise<std::string> report;
  auto arrived = report.get_future();
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    report.set_value(req.body);
  });
  // Bound before the thread starts, so a taken port ends the run here with no thread left to join.
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "collector: port %d is taken\n", port);
    return 2;
  }
  // Listening blocks, so it has its own thread while this one waits on the future that the POST
  // handler fulfils.
  std::thread listener([&] { server.listen_after_bind(); });
  std::puts("collector: waiting for the page");
  // Output to a pipe is buffered in blocks; without the flush, a script waiting for this line
  // would not see it.
  std::fflush(stdout);
  int status = 0;
  if (arrived.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    std::fprintf(stderr, "collector: no report from the page\n");
    status = 1;
  } else {
    auto r = nlohmann::json::parse(arrived.get());
    if (r.contains("error")) {
      std::fprintf(stderr, "page: %s\n", r["error"].get<std::string>().c_str());
      status = 1;
    } else {
      auto bridge = r["bridge"].get<std::vector<double>>();
      auto post = r["postMessage"].get<std::vector<double>>();
      double bm = percentile(bridge, 0.5), b95 = percentile(bridge, 0.95);
      double pm = percentile(post, 0.5), p95 = percentile(post, 0.95);
      int batch = r["batch"].get<int>();
      std::printf("round trips, per call, over batches of %d calls in a row:\n", batch);
      std::printf("  bridge (state_read from the page): median %.3f ms, p95 %.3f ms (%zu batches)\n",
                  bm, b95, bridge.size());
      std::printf("  postMessage to itself (same page):  median %.3f ms, p95 %.3f ms (%zu batches)\n",
                  pm, p95, post.size());
      std::printf("ratio of medians %.1f; clock step %.3f ms; goal: bridge median <= 0.5 ms (%s)\n",
                  pm > 0 ? bm / pm : 0.0, r["clockStep"].get<double>(),
                  bm <= 0.5 ? "met" : "not met");
    }
  }
  // Both outcomes above reach this point. Stopping makes the listening call return; without it the
  // join would wait for ever.
  server.stop();
  listener.join();
  return status;
}
