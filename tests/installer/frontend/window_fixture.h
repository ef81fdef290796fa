// What the off-screen window tests share: the built skin, a task that installs nothing, a
// window whose reports and boxes are recorded, and a pump for the window thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/frontend/install_ui.h"
#include "installer/frontend/tiny_message_box.h"
#include "installer/task/install_impl.h"
#include "skin/archive.h"
#include "skin/window.h"
#include "support/built_skin.h"

namespace windowtest {

using testsupport::BuiltSkin;

// SDL without a display, the built skin: once per test program.
inline void InitOffscreenToolkit() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  skin::SetResourceZip(BuiltSkin());
  std::string err;
  ASSERT_TRUE(skin::InitToolkit(&err)) << err;
}

// Handles everything posted so far, and what that posted in turn (a close).
inline void Pump(skin::Window& w) {
  for (int round = 0; round < 2; ++round) {
    bool done = false;
    if (!w.PostTask([&] { done = true; })) return;
    skin::RunLoopUntil([&] { return done || !w.IsAlive(); });
  }
}

// The configuration both windows start from: a first install for channel 2001 in the
// window `install_ui` names, no app, no error.
inline void ResetWindowConfig(int install_ui) {
  auto& c = installer::GlobalConfig::Mutable();
  c.install_mode = installer::InstallMode::kUserStarts;
  c.install_ui = static_cast<installer::InstallUi>(install_ui);
  c.install_priority = installer::InstallPriority::kPlatform;
  c.pullup_type = installer::PullupType::kNone;  // no store to start here
  c.app_pullup_type = installer::PullupType::kNone;
  c.app_id.clear();
  c.app_type = installer::AppType::kApp;
  c.channel_id = 2001;
  c.display_name.clear();
  installer::RunOutcome::Instance().Reset();
}

inline std::string Text(const skin::Window& w, const char* name) { return w.FindControl(name)->GetText(); }
inline bool Shown(const skin::Window& w, const char* name) { return w.FindControl(name)->IsShown(); }
inline int Bar(const skin::Window& w) { return w.Find<skin::Progress>("installing_progress")->value(); }

// Runs no install: it ends at once, and remembers whether it was started or stopped.
class StandInTask : public installer::InstallImpl {
 public:
  explicit StandInTask(std::weak_ptr<installer::IInstallNotify> notify, size_t components = 0)
      : InstallImpl(std::move(notify)) {
    component_count_ = components;
  }
  int32_t Run() override {
    ++runs;
    SetFinalStatus(installer::StatusCode::kFinished);
    return 0;
  }
  void Stop() override { stopped = true; }
  void Pause() override {}
  void Resume() override {}
  std::atomic<int> runs{0};
  std::atomic<bool> stopped{false};
};

struct Box {
  std::string card, title, content;
};

// The real window `W`; its reports, boxes and opened pages are recorded, boxes answered by
// the test.
template <class W>
class Recording : public W {
 public:
  using W::W;

  std::vector<std::string> events;
  std::vector<Box> boxes;
  int box_answer = installer::kBoxConfirm;
  std::function<void()> during_box;

  std::string Events() const {
    std::string s;
    for (const auto& e : events) s += e + "\n";
    return s;
  }
  bool HasEvent(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

 protected:
  void ReportCards(bool enter, const std::string& card, bool legacy) override {
    events.push_back(fmt::format("{} {} legacy={}", enter ? "imp" : "imp_end", card, legacy ? 1 : 0));
  }
  void ReportCardEnd(const std::string& card, bool legacy) override {
    events.push_back(fmt::format("end {} legacy={}", card, legacy ? 1 : 0));
  }
  void ReportClickEvent(const std::string& card, const std::string& element, installer::ReportParams params,
                        std::optional<bool> legacy) override {
    std::string e = "click " + card + " " + element;
    for (const auto& [k, v] : params) e += " " + k + "=" + v;
    if (legacy) e += fmt::format(" legacy={}", *legacy ? 1 : 0);
    events.push_back(e);
  }
  int ShowMessageBox(const std::string& card_id, const std::string& title, const std::string& content,
                     const std::string&, const std::string&) override {
    boxes.push_back({card_id, title, content});
    if (during_box) during_box();
    return box_answer;
  }
  void OpenPage(const std::string& url) override { events.push_back("open " + url); }
};

}  // namespace windowtest
