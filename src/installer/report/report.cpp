/*
 * Turns card changes, clicks, errors and probe results into named events with text parameters and
 * hands them to the reporting client. The typed functions fill a map, add the run's parameters
 * through AddCommonEventParams (all but the environment event) and end in ReportUsageEvent.
 * InitReporting comes first: it starts the client on a job, and reports made meanwhile wait on the
 * shared ClientStart step. Two further sets reach the client at that start: BuildCommonParams'
 * values, computed once, and InitVolatileParams' getters, which are asked again for later events.
 */
#include "installer/report/report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>  // hardware_concurrency
#include <vector>

#include "base/file.h"
#include "base/guid.h"
#include "base/jobs.h"
#include "config_db/config_db.h"
#include "env_detect/disk_probe.h"
#include "env_detect/env_info.h"
#include "env_detect/graphic_info.h"
#include "env_detect/system_probe.h"
#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "platform/registry.h"
#include "settings/settings_store.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "skelda/utils/skeldautils.h"

namespace installer {

using platform::reg::Hive;

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

// Copies of what reporting started with, kept for the process.
struct ReportContext {
  std::mutex mutex;
  ReportParams common;
  skelda::ParamGetters getters;
};
// Never deleted, so a job still running while the process's statics are destroyed finds the mutex
// and maps intact.
ReportContext& Context() {
  static auto* c = new ReportContext();
  return *c;
}

// A missing value gives empty text, which keeps it apart from a stored 0.
std::string QwordText(Hive hive, const char* key, const char* name) {
  auto v = platform::reg::GetQword(hive, key, name);
  return v ? std::to_string(*v) : std::string();
}

std::string SessionId() {
  uint8_t g[16] = {};
  base::NewGuid(g);  // all zero when no random bytes are available
  return base::FormatGuid(g);
}

// Index 0 falls to "Unknown"; BuildCommonParams starts from 0, so a probe that sets nothing ends
// there too.
const char* CpuVendorName(int index) {
  switch (index) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "Other";
    default: return "Unknown";
  }
}

// How an element's event gets its "legacy" parameter: kNone leaves the key out, kCard passes on
// the flag given for the whole card, kZero sends "0" whatever that flag is.
enum class Legacy { kNone, kCard, kZero };
// Which install choice an element shows. kNone means the element is no option, and its event has
// no "setup" key.
enum class Setup { kNone, kAgreement, kStartMenu, kDesktop, kAutoStart };
struct Element {
  const char* id;
  Legacy legacy;
  Setup setup;
};
struct CardTable {
  const char* page;
  const char* card;
  std::vector<Element> elements;
};

// Looked up by page and card together, because both windows have an "install_start_card" and an
// "installing_card" with different elements. The ids are sent as they stand here. A card without a
// row reports no impressions, so a new card or element needs its entry. A row with no elements
// would be silent as well; the SDK window's installing card therefore carries one "none_element".
const std::vector<CardTable>& Cards() {
  static const std::vector<CardTable> cards = {
      {"popup_install",
       "install_start_card",
       {{"close_btn", Legacy::kCard, Setup::kNone},
        {"mini_btn", Legacy::kCard, Setup::kNone},
        {"install_btn", Legacy::kCard, Setup::kNone},
        {"authorize_option", Legacy::kCard, Setup::kAgreement},
        {"terms_label", Legacy::kCard, Setup::kNone},
        {"expand_btn", Legacy::kCard, Setup::kNone}}},
      {"popup_install",
       "custom_install_card",
       {{"browse_btn", Legacy::kNone, Setup::kNone},
        {"start_menu_option", Legacy::kNone, Setup::kStartMenu},
        {"desktop_link_option", Legacy::kNone, Setup::kDesktop},
        {"auto_start_option", Legacy::kNone, Setup::kAutoStart}}},
      {"popup_install",
       "installing_card",
       {{"close_btn", Legacy::kZero, Setup::kNone},
        {"mini_btn", Legacy::kZero, Setup::kNone},
        {"feedback_icon", Legacy::kNone, Setup::kNone},
        {"feedback_label", Legacy::kNone, Setup::kNone}}},
      {"popup_install",
       "install_complete_card",
       {{"close_btn", Legacy::kCard, Setup::kNone},
        {"mini_btn", Legacy::kCard, Setup::kNone},
        {"complete_btn", Legacy::kCard, Setup::kNone}}},
      {"popup_sdk_install",
       "install_start_card",
       {{"confirm_btn", Legacy::kCard, Setup::kNone},
        {"cancel_btn", Legacy::kCard, Setup::kNone},
        {"authorize_option", Legacy::kCard, Setup::kAgreement},
        {"terms_label", Legacy::kCard, Setup::kNone}}},
      {"popup_sdk_install", "installing_card", {{"none_element", Legacy::kNone, Setup::kNone}}},
  };
  return cards;
}

// Reads the choices as they are at the call. kNone ends in the default, but ReportCardImpressions
// does not ask for it.
bool SetupOn(Setup s, const InstallChoices& g) {
  switch (s) {
    case Setup::kAgreement: return g.agreement_accepted;
    case Setup::kStartMenu: return g.create_start_menu_link != 0;
    case Setup::kDesktop: return g.create_desktop_link != 0;
    case Setup::kAutoStart: return g.auto_start_market != 0;
    default: return false;
  }
}

// Ticks are 100 ns, so 10000 of them make a millisecond: 25,000,000 ticks become "2500". The
// division drops the rest, and 9,999 ticks become "0".
std::string DurationText(int64_t elapsed_ticks) { return std::to_string(elapsed_ticks / 10000); }
std::string DurationText() { return DurationText(RunOutcome::Instance().elapsed_ticks()); }

// Turns true once a report job has handed its event to the client; from then on ReportUsageEvent
// calls the client directly. The direct path does not set it.
std::atomic<bool> g_first_reported{false};

// The reporting client's start runs on a job (its store, the common parameters' probes);
// a report waits for it to end, so that every event carries the common parameters.
struct ClientStart {
  // Only kStarting makes reports wait. kNotAsked lets them through, both before InitReporting and
  // when the client has to be started on the caller's own thread.
  enum class Step { kNotAsked, kStarting, kStarted };
  std::mutex mutex;
  std::condition_variable ended;
  Step step = Step::kNotAsked;
};
ClientStart& Start() {
  static auto* start = new ClientStart();
  return *start;
}

void WaitForClientStart() {
  auto& start = Start();
  std::unique_lock lock(start.mutex);
  // The predicate is checked before sleeping, so a start that ended earlier is not missed, and a
  // spurious wake-up goes back to sleep. There is no time limit: whoever sets kStarting must set
  // another step afterwards, or reports hang here.
  start.ended.wait(lock, [&start] { return start.step != ClientStart::Step::kStarting; });
}

// Runs once, on the start job or on InitReporting's thread. The parameters are gathered before
// InitSDK and set right after it; while the step is kStarting no event can slip in between and go
// out without them.
void StartClient() {
  skelda::SkeldaConfig config;
  config.app_key = kInstallerAppKey;
  config.transport = 1;
  // Debug mode needs a value of exactly 1; other numbers leave it off.
  config.debug = settings::ReadRegQword(Hive::kLocalMachine, kProductKey, "DEV_enable_skelda_debug", 0) == 1;
  config.db_dir = settings::SettingsStore::Instance().AppDataDir(4).string();
  config.use_db = 1;
  config.stop_wait_ms = 1000;

  ReportParams common = BuildCommonParams();
  skelda::ParamGetters getters = param::InitVolatileParams();
  {
    // The lock covers just the two copies and is released before the client's calls, which
    // therefore do not run under it.
    auto& ctx = Context();
    std::lock_guard lock(ctx.mutex);
    ctx.common = common;
    ctx.getters = getters;
  }
  skelda::SkeldaClient::InitSDK(config);
  skelda::SkeldaClient::set_common_params(common);
  skelda::SkeldaClient::set_common_param_getters(getters);

  // A job of its own (env_detect's "probe warm-up"), stopped with the others at exit.
  env_detect::WarmUpEnvironment([] { KVMacID::GetZorelIdentity(kInstallerAppKey); });
}

}  // namespace

// Asked at each event and also used to pick the row in Cards(), so install_ui has to be settled
// before the first card is reported.
std::string ReportPageId() {
  return GlobalConfig::Instance().install_ui == InstallUi::kSdkWindow ? "popup_sdk_install" : "popup_install";
}

// A snapshot for values taken as fixed during the run; what may change belongs in
// InitVolatileParams. It runs probes and registry reads and also writes the device id through
// KVMacID, so a call is neither cheap nor free of side effects.
ReportParams BuildCommonParams() {
  ReportParams p;
  p["architecture"] = env_detect::GetArchitecture();
  p["biz_id"] = "Tavrins";
  // The standard library returns 0 when it cannot tell the number, and that goes out as "0".
  p["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure. The online count comes first, then the configured one: -1 and
  // then 8 sends "8", while two failures send "0".
  if (logical <= 0) logical = ::sysconf(_SC_NPROCESSORS_CONF);
  p["logic_cpu_core_number"] = std::to_string(logical > 0 ? logical : 0);
  p["windows_manufacturer"] =
      platform::reg::GetString(Hive::kLocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer")
          .value_or("");
  const std::string& device_id = skelda::SkeldaClient::SkeldaDeviceId();
  p["guid"] = device_id;
  KVMacID::WriteSvid(device_id);
  auto [lang, country] = env_detect::LocaleParts(env_detect::UserLocaleName());
  // The hyphen is added even when a part is empty: "en" and "US" give "en-US", "en" alone gives
  // "en-".
  p["locale"] = lang + "-" + country;
  p["system_type"] = "windows";
  p["system_version"] = env_detect::GetOsVersion();
  // Only the memory size: the record's other probes (OpenGL, disk writes) stay on the
  // warm-up thread.
  p["physical_memory"] = std::to_string(env_detect::PhysicalMemory());
  // Each call draws a new id. Events share one session id because StartClient builds this map once
  // and gives it to the client.
  p["session_id"] = SessionId();
  p["install_source"] = platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallSource").value_or("");
  // Starting values that stand if the probe fills in nothing: vendor "Unknown" and an empty model.
  int vendor = 0;
  std::string brand;
  env_detect::GetCpuInfo(vendor, brand);
  p["cpu_vendor"] = CpuVendorName(vendor);
  p["cpu_model"] = brand;
  env_detect::PowerInfo power;
  env_detect::GetPowerStatus(power);
  p["laptop"] = power.has_battery ? "1" : "0";
  p["ac_status"] = std::to_string(power.ac_line_status);
  p["power_strategy"] = "0";
  p["opengl_demo_enable"] = std::to_string(env_detect::GetOpenglDemoResult());
  return p;
}

namespace param {

// Either function may be empty and is then replaced by the real one, so Get and Last can call both
// without a check. Passing both makes the refresh testable without a display or real waiting.
ScreenCache::ScreenCache(Clock clock, Query query) : clock_(std::move(clock)), query_(std::move(query)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!query_) {
    query_ = [] {
      auto t = env_detect::GetScreenTexts();  // one display connection for the three
      return ScreenValues{std::move(t.dpi), std::move(t.inches), std::move(t.resolution)};
    };
  }
}

// The lock is held during the query: a second thread waits for the fresh values instead of opening
// a display connection of its own.
ScreenValues ScreenCache::Get() {
  std::lock_guard lock(mutex_);
  // Taken before the query, so the time the query needs counts towards the refresh. With an ask at
  // 10.0 s that lasts 1.5 s, the next one is due from 12.0 s, not 13.5 s.
  const auto now = clock_();
  // The first call has no time stamp and always asks. Afterwards an age of exactly 2 s already
  // refreshes, while 1.9 s returns the stored values.
  if (!asked_ || now - *asked_ >= kScreenRefresh) {
    values_ = query_();
    asked_ = now;
  }
  return values_;
}

// Ignores the age of the values: it gives what the latest Get stored, even after the refresh time
// has passed. That keeps inches and resolution in step with the dpi read just before them.
ScreenValues ScreenCache::Last() {
  std::lock_guard lock(mutex_);
  if (!asked_) {
    values_ = query_();
    asked_ = clock_();
  }
  return values_;
}

// The three screen getters hold the shared_ptr by value, so the cache lives as long as any of
// them. Calls without a cache share one static cache, and with it the limit on display asks.
skelda::ParamGetters InitVolatileParams(std::shared_ptr<ScreenCache> screen) {
  if (!screen) {
    static const auto process_screen = std::make_shared<ScreenCache>();
    screen = process_screen;
  }
  using settings::SettingsStore;
  skelda::ParamGetters g;
  // Builds a getter around a component number. The number is copied into the inner function, and
  // the version is read when the getter runs, so an update during the run shows in later events.
  // The numbers do not follow the order of the keys below.
  auto version = [](int component) { return [component] { return SettingsStore::Instance().ReadVersion(component); }; };
  g["main_version"] = version(0);
  g["tbox_version"] = version(2);
  g["applet_version"] = version(4);
  g["tavrins_version"] = version(1);
  g["image_version"] = version(3);
  g["client_type"] = [] {
    int32_t t = SettingsStore::Instance().ReadClientType();
    // -1 is sent as empty text, not as a number.
    return t == -1 ? std::string() : std::to_string(t);
  };
  g["hyperv_enable"] = [] { return QwordText(Hive::kLocalMachine, kProductKey, "HyperVState"); };
  g["vt_enable"] = [] { return QwordText(Hive::kLocalMachine, kProductKey, "VtState"); };
  g["media_channel"] = [] {
    auto v = platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ChannelId");
    // Only the low 32 bits are kept: 4294967297 (2^32 + 1) is sent as "1". A missing value is sent
    // as "2000".
    return v ? std::to_string(static_cast<uint32_t>(*v)) : std::string("2000");
  };
  // Events that pass through AddCommonEventParams also carry an "exp_id" of their own, taken from
  // the run's outcome rather than from the registry.
  g["exp_id"] = [] { return platform::reg::GetString(Hive::kLocalMachine, kProductKey, "ExperimentId").value_or("0"); };
  // The getters run in key order: "dpi" refreshes, so the three values of one event come
  // from one ask.
  g["dpi"] = [screen] { return screen->Get().dpi; };
  g["screen_inch"] = [screen] { return screen->Last().inches; };
  g["resolution"] = [screen] { return screen->Last().resolution; };
  g["imei"] = [] { return std::string(); };
  g["login_openid"] = [] { return std::string(); };
  g["login_type"] = [] { return std::string(); };
  g["region"] = [] { return std::string("CN"); };
  using env_detect::GraphicInfoDetector;
  // The detector is asked inside each getter, not here, so building the map does not touch it and
  // what it learns later can reach later events.
  g["graphics_type"] = [] { return GraphicInfoDetector::Instance().gl_renderer(); };
  g["graphics_vendor"] = [] { return GraphicInfoDetector::Instance().vendor(); };
  g["opengl_version"] = [] { return GraphicInfoDetector::Instance().gl_version(); };
  g["graphics_driver_version"] = [] { return GraphicInfoDetector::Instance().driver_version(); };
  g["graphics_driver_publish_date"] = [] { return GraphicInfoDetector::Instance().driver_publish_date(); };
  g["graphics_card_count"] = [] { return std::to_string(GraphicInfoDetector::Instance().card_count()); };
  g["second_graphics_type"] = [] { return GraphicInfoDetector::Instance().second_renderer(); };
  g["second_graphics_vendor"] = [] { return GraphicInfoDetector::Instance().second_vendor(); };
  g["second_graphics_driver_version"] = [] { return GraphicInfoDetector::Instance().second_driver_version(); };
  g["second_graphics_driver_publish_date"] = [] {
    return GraphicInfoDetector::Instance().second_driver_publish_date();
  };
  g["vdi_disc_type"] = [] { return std::to_string(env_detect::GetImageDiscType()); };
  g["cpu_special_instruction"] = [] { return env_detect::GetCpuInstructionFlags(); };
  g["security_software_type"] = [] { return std::to_string(env_detect::GetSecuritySoftwareType()); };
  // Reads the cached identity only; StartClient hands the call that obtains it to the warm-up, off
  // the event's path.
  g["z36"] = [] { return KVMacID::ReadCachedZorelIdentity(); };
  g["is_system_tray_mode"] = [] {
    auto v = platform::reg::GetQword(Hive::kCurrentUser, "SOFTWARE\\Orvenic\\Tavrins\\Tavrins", "is_system_tray_mode");
    // Read as signed, so a value with all 64 bits set gives "-1", the same text as a missing
    // value.
    return v ? std::to_string(static_cast<int64_t>(*v)) : std::string("-1");
  };
  return g;
}

}  // namespace param

// The order matters: the cipher key and the request hook are set on the caller's thread before the
// client's start, so both are in place on return even though the client may still be starting.
void InitReporting() {
  static std::once_flag once;
  // A concurrent second caller waits here until the first has finished, and later callers do
  // nothing.
  std::call_once(once, [] {
    // Enciphered configuration rows are keyed by the device id; web requests report here.
    SetConfigCipherKey(skelda::SkeldaClient::SkeldaDeviceId());
    http::SetRequestReportHook([](const std::string& event, const std::map<std::string, std::string>& params) {
      ReportUsageEvent(event, params);
    });
    // The client's start does not hold up the caller (the first window waits behind it): events
    // reported meanwhile wait for it on their report jobs.
    auto& start = Start();
    {
      // Set before the job is started. Set afterwards, it could overwrite the kStarted of a quick
      // job and leave reports waiting forever, and a report made in between would see kNotAsked
      // and not wait.
      std::lock_guard lock(start.mutex);
      start.step = ClientStart::Step::kStarting;
    }
    // The job keeps a copy of this function after InitReporting has returned. The reference in it
    // stays valid because Start()'s object is never deleted.
    auto mark = [&start](ClientStart::Step step) {
      std::lock_guard lock(start.mutex);
      start.step = step;
      start.ended.notify_all();
    };
    if (base::JobRunner::Process().Start(kClientStartJob, [mark](const base::StopToken&) {
          StartClient();
          mark(ClientStart::Step::kStarted);
        }))
      return;
    // The process is stopping: started here; nothing waits for it (a report made meanwhile
    // on this thread would wait for itself).
    mark(ClientStart::Step::kNotAsked);
    StartClient();
  });
}

// Until one job has got its event through, each event goes to a job of its own, so that a window
// thread does not stand still while the client starts. After that the call goes straight to the
// client.
void ReportUsageEvent(const std::string& event_code, const ReportParams& params) {
  if (!g_first_reported.load()) {
    // The client may still be starting: do not make the caller wait for it.
    auto send = [code = event_code, params](const base::StopToken&) {
      WaitForClientStart();
      skelda::SkeldaClient::Report(code, params, 0);
      // Set only after the client has taken the event; callers arriving before that still use
      // jobs.
      g_first_reported.exchange(true);
    };
    if (base::JobRunner::Process().Start(kReportJob, send)) return;
    // The process is stopping: sent from here, as the last reports are.
  }
  // Returns at once when the start has ended or was never asked for. It can block only if the
  // process is stopping while the start job is still running.
  WaitForClientStart();
  skelda::SkeldaClient::Report(event_code, params, 0);
}

// Covers the events sent by jobs. One sent directly is already with the client when
// ReportUsageEvent returns and needs no waiting.
bool WaitForPendingReports(std::chrono::milliseconds timeout) {
  return base::JobRunner::Process().Wait(kReportJob, base::DeadlineIn(timeout));
}

// Assigns by key, so a caller's value under one of these names is replaced. The configuration and
// the installed state are read anew for each event.
void AddCommonEventParams(ReportParams& p) {
  const GlobalConfig& g = GlobalConfig::Instance();
  p["appid"] = g.app_id;
  // The casts send negative values as unsigned ones: a type of -1 becomes "4294967295", and a
  // channel of -1 would become "18446744073709551615".
  p["apptype"] = std::to_string(static_cast<uint32_t>(ToInt(g.app_type)));
  p["channel_id"] = std::to_string(static_cast<uint64_t>(g.channel_id));
  p["build_id"] = std::to_string(g.build_id);
  p["installer_version"] = g.version;
  p["from_source"] = g.install_source;
  p["new_install"] = IsAlreadyInstalled() ? "0" : "1";
  p["exp_id"] = RunOutcome::Instance().exp_id();
}

// The page, card and element given here replace such keys in `params`. Box impressions come
// through here too, with the box's id as the card.
void ReportImpression(bool enter, const std::string& card_id, const std::string& element_id, ReportParams params) {
  params["page_id"] = ReportPageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  // Only leaving the installing card, in either window, tells how the run stands: its error code
  // and the time so far in milliseconds.
  if (!enter && card_id == "installing_card") {
    params["error_code"] = std::to_string(RunOutcome::Instance().error_code());
    params["duration_time"] = DurationText();
  }
  AddCommonEventParams(params);
  ReportUsageEvent(enter ? "dt_imp" : "dt_imp_end", params);
}

// With the fifth argument the event has "legacy" as "1" or "0"; the four-argument form adds no
// such key, which is not the same as "0".
void ReportImpression(bool enter, const std::string& card_id, const std::string& element_id, ReportParams params,
                      bool legacy) {
  params["legacy"] = std::string(1, legacy ? '1' : '0');
  ReportImpression(enter, card_id, element_id, std::move(params));
}

// `legacy` has three states: nullopt adds no key, true sends "1" and false sends "0".
void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams params,
                 std::optional<bool> legacy) {
  if (legacy) params["legacy"] = std::string(1, *legacy ? '1' : '0');
  params["page_id"] = ReportPageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  AddCommonEventParams(params);
  ReportUsageEvent("dt_clck", params);
}

// Sends one event per element of the card, in table order. For the main window's "installing_card"
// with legacy true that makes four: close_btn and mini_btn with legacy "0", then the two feedback
// elements without the key.
void ReportCardImpressions(bool enter, const std::string& card_id, bool legacy, const InstallChoices& choices) {
  const std::string page = ReportPageId();
  for (const auto& table : Cards()) {
    if (page != table.page || card_id != table.card) continue;
    for (const auto& e : table.elements) {
      ReportParams p;
      // Only options carry "setup"; on a plain button the key would look like a switched-off
      // option.
      if (e.setup != Setup::kNone) p["setup"] = SetupOn(e.setup, choices) ? "enable" : "disable";
      if (e.legacy == Legacy::kCard)
        ReportImpression(enter, card_id, e.id, std::move(p), legacy);
      else if (e.legacy == Legacy::kZero)
        ReportImpression(enter, card_id, e.id, std::move(p), false);
      else
        ReportImpression(enter, card_id, e.id, std::move(p));
    }
    return;
  }
}

// The choices are read at leaving, so "setup" may differ from what the entering event told if the
// user changed an option in between.
void ReportCurrentCardEnd(const std::string& card_id, bool legacy, const InstallChoices& choices) {
  ReportCardImpressions(false, card_id, legacy, choices);
}

namespace {
// Chosen by the box's id alone; an id not named here gets the three buttons of the message box.
std::vector<const char*> BoxElements(const std::string& box) {
  if (box == "install_feedback_tip_card") return {"close_btn", "joinkc_btn", "forum_btn"};
  return {"close_btn", "confirm_btn", "cancel_btn"};
}
}  // namespace

// One event per button. The error code is the run's at this moment, so entering and leaving the
// same box can carry different codes.
void ReportBoxImpression(bool enter, const std::string& box_card_id, const std::string& source_card_id) {
  for (const char* e : BoxElements(box_card_id)) {
    ReportParams p{{"source_card_id", source_card_id},
                   {"error_code", std::to_string(RunOutcome::Instance().error_code())}};
    ReportImpression(enter, box_card_id, e, std::move(p));
  }
}

void ReportBoxClick(const std::string& box_card_id, const std::string& element_id, const std::string& source_card_id) {
  ReportParams p{{"source_card_id", source_card_id},
                 {"error_code", std::to_string(RunOutcome::Instance().error_code())}};
  // Confirming the quit box gives up the install, while cancel keeps it running, so only this
  // click tells how long the run had lasted.
  if (box_card_id == "quit_install_card" && element_id == "confirm_btn") p["duration_time"] = DurationText();
  ReportClick(box_card_id, element_id, std::move(p));
}

// Error, component and duration come from the arguments, not from RunOutcome, so the caller
// decides which moment is reported. The card is fixed, as an install error belongs to the
// installing card. A run of one minute is 600,000,000 ticks and is sent as "60000".
void ReportInstallError(const TaskError& error, const std::string& current_component, int64_t elapsed_ticks) {
  ReportParams p{
      {"page_id", ReportPageId()},
      {"card_id", "installing_card"},
      {"current_component", current_component},
      {"error_code", std::to_string(ToInt(error.code))},
      {"detail_code_0", std::to_string(error.detail[0])},
      {"detail_code_1", std::to_string(error.detail[1])},
      {"detail_code_2", std::to_string(error.detail[2])},
      {"detail_code_3", std::to_string(error.detail[3])},
      {"error_message", error.message},
      {"error_message_1", error.message_1},
      {"error_message_2", error.message_2},
      {"duration_time", DurationText(elapsed_ticks)},
  };
  AddCommonEventParams(p);
  ReportUsageEvent("dt_error", p);
}

void ReportInstallerUpdate(int step, bool result) {
  ReportParams p{{"update_step", std::to_string(step)}, {"result", result ? "1" : "0"}};
  AddCommonEventParams(p);
  ReportUsageEvent("installer_update", p);
}

void ReportCommonAction(const std::string& state) {
  ReportParams p{{"state", state}};
  AddCommonEventParams(p);
  ReportUsageEvent("common_action", p);
}

// Does not call AddCommonEventParams, so the event has no app or build parameters of the run.
// "ept_state" starts as "0" and stays so when cpuinfo cannot be read or has no flags line.
void ReportEnvStatus(const std::string& source) {
  auto roots = env_detect::GetProbeRoots();
  ReportParams p{
      {"source", source},
      {"hyperv_state", std::to_string(env_detect::GetHyperVState())},
      {"vt_state", env_detect::IsVirtFirmwareEnabled(roots) ? "1" : "0"},
      {"vt_support", std::to_string(env_detect::GetCpuVirtualizationSupport())},
      {"ept_state", "0"},
      {"base_board_vendor", env_detect::GetBaseBoardVendor()},
  };
  // Second-level address translation: the kernel's "ept"/"npt" flags of the processor.
  auto cpuinfo = base::ReadWholeFile(roots.proc / "cpuinfo").value_or("");
  // The leading line break ties the match to the start of a line, so a "vmx flags" line is not
  // taken. The first processor's line stands for all of them.
  size_t flags = cpuinfo.find("\nflags");
  if (flags != std::string::npos) {
    // The search for the line's end starts one past the match; otherwise it would find the line
    // break that opens the match and give an empty line. With a match at 100 and the next break at
    // 900, 800 characters are taken. Without a further break the count is huge and substr stops at
    // the end of the text.
    std::string line = cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags);
    // The space before the name demands the start of a word: " ept" also matches "ept_ad", but not
    // letters inside another flag.
    if (line.find(" ept") != std::string::npos || line.find(" npt") != std::string::npos) p["ept_state"] = "1";
  }
  ReportUsageEvent("env_status", p);
}

}  // namespace installer
