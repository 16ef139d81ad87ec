#include "server/spaota_poller.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/oneshot.h"

namespace orv::server {

// Shared by the poller and its thread, so the thread never outlives what it uses.
struct spaOTAPoller::State {
  std::chrono::milliseconds interval;
  ApplyFn apply;
  LogFn log;
  std::mutex announceMu;  // guards announce
  AnnounceFn announce;
  base::OneShot stop;
  base::OneShot ended;
  bool started = false;

  void tick() {
    auto res = apply(base::Now() + kSpaOTACheckTimeout);
    if (!res) {
      log("[serve] spaota: apply check: " + res.error().message() + " (keeping current SPA)\n");
      return;
    }
    if (!res->applied) return;
    base::json::OrderedJson payload = base::json::OrderedJson::object();
    payload["digest"] = res->digest;  // keys in ascending order, as a map prints
    payload["version"] = res->version;
    std::lock_guard lock(announceMu);
    if (announce) announce("spa-updated", payload);
  }

  void run() {
    tick();
    // Due times stay on the grid of the start; those passed during a
    // check are skipped, not made up.
    const auto start = std::chrono::steady_clock::now();
    auto next = start + interval;
    while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
      tick();
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += interval;
    }
    ended.Fire();
  }
};

spaOTAPoller::spaOTAPoller(AnnounceFn announce, std::chrono::milliseconds interval, ApplyFn apply,
                           LogFn log)
    : state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->announce = std::move(announce);
  state_->apply = apply ? std::move(apply) : ApplyFn(spaota::ApplyIfNewer);
  state_->log = log ? std::move(log) : LogFn([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

spaOTAPoller::~spaOTAPoller() {
  Stop();
  std::lock_guard lock(state_->announceMu);
  state_->announce = nullptr;
}

void spaOTAPoller::Start() {
  if (state_->started) return;
  state_->started = true;
  // Detached: shutting down never waits for a check against a slow server.
  std::thread([st = state_] { st->run(); }).detach();
}

void spaOTAPoller::Stop() {
  state_->stop.Fire();  // a one-shot: later calls change nothing
}

bool spaOTAPoller::WaitEnded(std::chrono::milliseconds limit) const {
  return state_->ended.WaitFor(limit);
}

}  // namespace orv::server
