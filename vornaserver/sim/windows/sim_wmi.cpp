/*
 * Simulates WMI for the tests: namespaces of classes with instances and method handlers, all kept
 * in one `State` behind a single mutex. The locator, services and enumerator objects each hold a
 * `LifeToken` that shares that `State`. Through the token each object counts as live, and the
 * state outlives `SimWmi` while any object remains. Every call on such an object first passes
 * `State::enter`, which requires COM on the calling thread and then answers any injected fault. A
 * caller follows `initialize_com`, `create_locator`, `connect_server`, then `exec_query`/`next` or
 * `exec_method`. Objects are created and method handlers run only after the lock is released.
 */
#include "vornaserver/sim/windows/sim_wmi.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>


namespace vorna::sim {

using os::WmiObject;
using os::WmiValue;
using os::WString;
using os::WStringView;
namespace hr = os::hr;

namespace {

// Where `load` places the IPMI instance and its `RequestResponse` method.
constexpr os::WStringView kIpmiNamespace = u"ROOT\\WMI";
constexpr os::WStringView kIpmiClass = u"Microsoft_IPMI";

struct Method {
  WString name;
  WmiMethodHandler handler;
};

// `class_object` is what `get_object` returns and carries each declared method's input parameters.
// `next_index` numbers `__RELPATH` and is not reset by `clear_instances`. After two adds, a clear
// and another add, the new instance is `.Instance=2`.
struct ClassEntry {
  WString name;
  WmiObject class_object;
  std::vector<WmiObject> instances;
  std::vector<Method> methods;
  int next_index = 0;
};

struct Namespace {
  WString name;
  std::vector<ClassEntry> classes;
};

// Returns the first entry whose name matches ignoring case, or null. The pointer is only good
// until the vector next grows, so callers use it under the lock.
template <typename Entries>
auto* find_named(Entries& entries, WStringView name) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& entry) { return os::equal_ignoring_case(entry.name, name); });
  return it == entries.end() ? nullptr : &*it;
}

// Gives empty text when the property is missing or not text. Since `exec_method` rejects an empty
// path, such an instance never matches.
WString system_property_text(const WmiObject& object, WStringView name) {
  WmiValue value;
  if (os::failed(object.get(name, &value))) return {};
  const auto* text = std::get_if<WString>(&value);
  return text ? *text : WString{};
}

}  // namespace

struct SimWmi::State {
  mutable std::mutex mutex;
  std::vector<Namespace> namespaces;
  Faults<WmiStep, HResult> faults;
  // Nesting depth per thread. An entry is erased when its count reaches zero.
  std::map<std::thread::id, int> com_depth;
  bool security = false;
  int live = 0;
  std::vector<std::string> misuses;
  std::vector<WString> queries;

  // Callers hold the mutex.
  bool com_ready() const {
    auto it = com_depth.find(std::this_thread::get_id());
    return it != com_depth.end() && it->second > 0;
  }
  HResult injected(WmiStep step) { return faults.take_or(step, hr::kOk); }
  // The gate of every call on a COM object: COM must be up on the thread.
  HResult enter(WmiStep step, const char* what) {
    if (!com_ready()) {
      misuses.push_back(std::string(what) + " called without COM on the thread");
      return hr::kNotInitialized;
    }
    return injected(step);
  }
  Namespace* find_namespace(WStringView name) { return find_named(namespaces, name); }
  // Returns a reference into `namespaces`; adding a namespace can move the others.
  Namespace& ensure_namespace(const WString& name) {
    if (auto* ns = find_namespace(name)) return *ns;
    namespaces.push_back(Namespace{name, {}});
    return namespaces.back();
  }
  ClassEntry& ensure_class(const WString& name_space, const WString& class_name) {
    auto& ns = ensure_namespace(name_space);
    if (auto* entry = find_named(ns.classes, class_name)) return *entry;
    ClassEntry entry{class_name, WmiObject(class_name), {}, {}, 0};
    entry.class_object.define(u"__CLASS", class_name);
    ns.classes.push_back(std::move(entry));
    return ns.classes.back();
  }
};

namespace {

// Counts a COM object as alive from creation to release, and notes a release
// made after COM was uninitialised on the releasing thread.
class LifeToken {
 public:
  // Both the constructor and the destructor take the state's mutex, which is not recursive. A
  // token must therefore never be created or destroyed while that lock is held.
  LifeToken(std::shared_ptr<SimWmi::State> state, const char* kind)
      : state_(std::move(state)), kind_(kind) {
    std::lock_guard lock(state_->mutex);
    ++state_->live;
  }
  ~LifeToken() {
    std::lock_guard lock(state_->mutex);
    --state_->live;
    // This checks the releasing thread. Releasing on a thread that never initialised COM is
    // recorded as well.
    if (!state_->com_ready()) {
      state_->misuses.push_back(std::string(kind_) + " released after CoUninitialize");
    }
  }
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;
  SimWmi::State& state() const { return *state_; }
  const std::shared_ptr<SimWmi::State>& shared() const { return state_; }

 private:
  std::shared_ptr<SimWmi::State> state_;
  const char* kind_;
};

class SimEnumerator final : public os::WmiEnumerator {
 public:
  SimEnumerator(std::shared_ptr<SimWmi::State> state, std::vector<WmiObject> results)
      : token_(std::move(state), "IEnumWbemClassObject"), results_(std::move(results)) {}

  // Ignores the requested count and timeout and yields at most one object per call. `*returned` is
  // zeroed first so a failed call reports none. With two results the calls answer OK, OK, then
  // `kFalse`.
  HResult next(std::int32_t, WmiObject* object, os::DWord* returned) override {
    auto& state = token_.state();
    std::lock_guard lock(state.mutex);
    if (returned) *returned = 0;
    const HResult gate = state.enter(WmiStep::kNext, "IEnumWbemClassObject::Next");
    if (gate != hr::kOk) return gate;
    if (position_ >= results_.size()) return hr::kFalse;
    if (object) *object = results_[position_];
    ++position_;
    if (returned) *returned = 1;
    return hr::kOk;
  }

 private:
  LifeToken token_;
  std::vector<WmiObject> results_;
  size_t position_ = 0;
};

// "SELECT * FROM <class>", words separated by blanks, any letter case.
bool parse_select_all(WStringView query, WString* class_name) {
  std::vector<WString> words;
  WString word;
  for (char16_t c : query) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.size() != 4 || !os::equal_ignoring_case(words[0], u"select") || words[1] != u"*" ||
      !os::equal_ignoring_case(words[2], u"from")) {
    return false;
  }
  *class_name = words[3];
  return true;
}

class SimServices final : public os::WmiServices {
 public:
  SimServices(std::shared_ptr<SimWmi::State> state, WString name_space)
      : token_(std::move(state), "IWbemServices"), namespace_(std::move(name_space)) {}

  HResult set_proxy_blanket(const os::ProxyBlanket&) override {
    auto& state = token_.state();
    std::lock_guard lock(state.mutex);
    return state.enter(WmiStep::kSetProxyBlanket, "CoSetProxyBlanket");
  }

  HResult exec_query(WStringView language, WStringView query, std::int32_t,
                     std::unique_ptr<os::WmiEnumerator>* enumerator) override {
    auto& state = token_.state();
    std::vector<WmiObject> results;
    {
      std::lock_guard lock(state.mutex);
      const HResult gate = state.enter(WmiStep::kExecQuery, "IWbemServices::ExecQuery");
      if (gate != hr::kOk) return gate;
      // Recorded before the language and syntax checks, so refused queries still appear in
      // `queries()`.
      state.queries.emplace_back(query);
      if (!os::equal_ignoring_case(language, u"WQL")) return hr::kWbemInvalidQueryType;
      WString class_name;
      if (!parse_select_all(query, &class_name)) return hr::kWbemInvalidQuery;
      auto* ns = state.find_namespace(namespace_);
      auto* entry = ns ? find_named(ns->classes, class_name) : nullptr;
      if (entry == nullptr) return hr::kWbemInvalidClass;
      // Copies the instances, so the enumerator does not see instances added or cleared later.
      results = entry->instances;
    }
    *enumerator = std::make_unique<SimEnumerator>(token_.shared(), std::move(results));
    return hr::kOk;
  }

  // The path is matched as a bare class name against the namespace's classes. The result is the
  // class object, not an instance.
  HResult get_object(WStringView path, WmiObject* object) override {
    auto& state = token_.state();
    std::lock_guard lock(state.mutex);
    const HResult gate = state.enter(WmiStep::kGetObject, "IWbemServices::GetObject");
    if (gate != hr::kOk) return gate;
    auto* ns = state.find_namespace(namespace_);
    auto* entry = ns ? find_named(ns->classes, path) : nullptr;
    if (entry == nullptr) return hr::kWbemNotFound;
    if (object) *object = entry->class_object;
    return hr::kOk;
  }

  HResult exec_method(WStringView object_path, WStringView method,
                      const WmiObject& in_parameters, WmiObject* out_parameters) override {
    auto& state = token_.state();
    WmiMethodHandler handler;
    WmiObject instance;
    {
      std::lock_guard lock(state.mutex);
      const HResult gate = state.enter(WmiStep::kExecMethod, "IWbemServices::ExecMethod");
      if (gate != hr::kOk) return gate;
      // The class name is the path up to the first `.` or `=`: `Microsoft_IPMI.Instance=0` gives
      // `Microsoft_IPMI`. The whole path must then equal some instance's `__RELPATH`, ignoring
      // case.
      const auto dot = object_path.find_first_of(u".=");
      if (object_path.empty() || dot == 0) return hr::kWbemInvalidObjectPath;
      const WStringView class_name = object_path.substr(0, dot);
      auto* ns = state.find_namespace(namespace_);
      auto* entry = ns ? find_named(ns->classes, class_name) : nullptr;
      if (entry == nullptr) return hr::kWbemNotFound;
      const WmiObject* target = nullptr;
      for (const auto& candidate : entry->instances) {
        if (os::equal_ignoring_case(system_property_text(candidate, u"__RELPATH"), object_path)) {
          target = &candidate;
          break;
        }
      }
      if (target == nullptr) return hr::kWbemNotFound;
      auto* m = find_named(entry->methods, method);
      if (m == nullptr) return hr::kWbemInvalidMethod;
      // The handler and instance are copied so that the lock can be dropped before the call. A
      // handler that calls back into this machine would otherwise deadlock on the non-recursive
      // mutex.
      handler = m->handler;
      instance = *target;
    }
    // The handler runs outside the machine's lock: it may call anything.
    WmiObject out(u"__PARAMETERS");
    const HResult result = handler ? handler(instance, in_parameters, &out) : hr::kWbemFailed;
    // The caller's output object is written only when the handler does not fail.
    if (!os::failed(result) && out_parameters) *out_parameters = std::move(out);
    return result;
  }

 private:
  LifeToken token_;
  WString namespace_;
};

class SimLocator final : public os::WmiLocator {
 public:
  explicit SimLocator(std::shared_ptr<SimWmi::State> state)
      : token_(std::move(state), "IWbemLocator") {}

  HResult connect_server(WStringView name_space,
                         std::unique_ptr<os::WmiServices>* services) override {
    auto& state = token_.state();
    WString name;
    {
      std::lock_guard lock(state.mutex);
      const HResult gate = state.enter(WmiStep::kConnectServer, "IWbemLocator::ConnectServer");
      if (gate != hr::kOk) return gate;
      auto* ns = state.find_namespace(name_space);
      if (ns == nullptr) return hr::kWbemInvalidNamespace;
      // The services object keeps the namespace's stored spelling, not the caller's.
      name = ns->name;
    }
    *services = std::make_unique<SimServices>(token_.shared(), std::move(name));
    return hr::kOk;
  }

 private:
  LifeToken token_;
};

}  // namespace

SimWmi::SimWmi() : state_(std::make_shared<State>()), ipmi_(std::make_shared<SimIpmi>()) {}
SimWmi::~SimWmi() = default;

Faults<WmiStep, HResult>& SimWmi::faults() { return state_->faults; }

SimIpmi& SimWmi::ipmi() { return *ipmi_; }

// Classes listed without instances still exist afterwards, so queries on them return empty results
// rather than an invalid class.
void SimWmi::load(const WmiConfig& config) {
  for (const auto& ns : config.namespaces) {
    const auto name_space = os::to_wide(ns.name);
    add_namespace(name_space);
    for (const auto& cls : ns.classes) {
      const auto class_name = os::to_wide(cls.name);
      add_class(name_space, class_name);
      for (const auto& instance : cls.instances) add_instance(name_space, class_name, instance);
    }
  }
  if (config.ipmi) {
    ipmi_->set_config(*config.ipmi);
    const WString name_space(kIpmiNamespace);
    const WString class_name(kIpmiClass);
    // The IPMI instance has only `__CLASS` and `__RELPATH`. Its index follows any instances the
    // configuration already gave that class.
    add_instance(name_space, class_name, WmiObject{});
    add_method(name_space, class_name, u"RequestResponse", SimIpmi::in_parameters(),
               [ipmi = ipmi_](const WmiObject&, const WmiObject& in, WmiObject* out) {
                 return ipmi->request_response(in, out);
               });
  }
}

// Only the fault is checked here, since COM need not be up yet. A fault leaves the depth
// unchanged. Two successful calls on one thread answer `kOk` then `kFalse` and leave depth 2.
HResult SimWmi::initialize_com() {
  std::lock_guard lock(state_->mutex);
  const HResult injected = state_->injected(WmiStep::kInitializeCom);
  if (injected != hr::kOk) return injected;
  int& depth = state_->com_depth[std::this_thread::get_id()];
  return depth++ == 0 ? hr::kOk : hr::kFalse;
}

void SimWmi::uninitialize_com() {
  std::lock_guard lock(state_->mutex);
  auto it = state_->com_depth.find(std::this_thread::get_id());
  // An unbalanced call is recorded and changes no count.
  if (it == state_->com_depth.end() || it->second == 0) {
    state_->misuses.push_back("CoUninitialize without CoInitializeEx");
    return;
  }
  if (--it->second == 0) state_->com_depth.erase(it);
}

HResult SimWmi::initialize_security(const os::ComSecurity&) {
  std::lock_guard lock(state_->mutex);
  const HResult gate = state_->enter(WmiStep::kInitializeSecurity, "CoInitializeSecurity");
  if (gate != hr::kOk) return gate;
  // A second call answers `kTooLate`. So does a call after `create_locator` has settled security.
  if (state_->security) return hr::kTooLate;
  state_->security = true;
  return hr::kOk;
}

HResult SimWmi::create_locator(const os::Guid& clsid, os::DWord context, const os::Guid& iid,
                               std::unique_ptr<os::WmiLocator>* locator) {
  {
    std::lock_guard lock(state_->mutex);
    const HResult gate = state_->enter(WmiStep::kCreateLocator, "CoCreateInstance");
    if (gate != hr::kOk) return gate;
    // The class must be the locator and the context must include the in-process bit. A context
    // with only other bits answers class-not-registered. The class check comes before the
    // interface check.
    if (clsid != os::kClsidWbemLocator || (context & os::kClsCtxInprocServer) == 0) {
      return hr::kClassNotRegistered;
    }
    if (iid != os::kIidWbemLocator) return hr::kNoInterface;
    // The first object made settles the process's security with the defaults.
    state_->security = true;
  }
  *locator = std::make_unique<SimLocator>(state_);
  return hr::kOk;
}

void SimWmi::add_namespace(const WString& name_space) {
  std::lock_guard lock(state_->mutex);
  state_->ensure_namespace(name_space);
}

void SimWmi::add_class(const WString& name_space, const WString& class_name) {
  std::lock_guard lock(state_->mutex);
  state_->ensure_class(name_space, class_name);
}

void SimWmi::add_instance(const WString& name_space, const WString& class_name,
                          WmiObject instance) {
  std::lock_guard lock(state_->mutex);
  auto& entry = state_->ensure_class(name_space, class_name);
  WmiObject complete(entry.name);
  complete.define(u"__CLASS", entry.name);
  // Instance properties are copied after these two, so the instance's own values are defined last.
  complete.define(u"__RELPATH",
                  entry.name + u".Instance=" + os::to_wide(std::to_string(entry.next_index++)));
  for (const auto& [name, value] : instance.properties()) complete.define(name, value);
  entry.instances.push_back(std::move(complete));
}

void SimWmi::clear_instances(const WString& name_space, const WString& class_name) {
  std::lock_guard lock(state_->mutex);
  // Creates the namespace and class when missing, leaving an empty class.
  state_->ensure_class(name_space, class_name).instances.clear();
}

void SimWmi::add_method(const WString& name_space, const WString& class_name,
                        const WString& method, WmiObject in_parameters,
                        WmiMethodHandler handler) {
  std::lock_guard lock(state_->mutex);
  auto& entry = state_->ensure_class(name_space, class_name);
  entry.class_object.define_method(method, std::move(in_parameters));
  // Re-adding a method replaces its handler and keeps a single entry. The class object is given
  // the new input parameters either way.
  if (auto* existing = find_named(entry.methods, method)) {
    existing->handler = std::move(handler);
  } else {
    entry.methods.push_back(Method{method, std::move(handler)});
  }
}

// Answers for the calling thread only; other threads' depths are not visible here.
int SimWmi::com_depth() const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->com_depth.find(std::this_thread::get_id());
  return it == state_->com_depth.end() ? 0 : it->second;
}

int SimWmi::live_objects() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

std::vector<std::string> SimWmi::misuses() const {
  std::lock_guard lock(state_->mutex);
  return state_->misuses;
}

std::vector<WString> SimWmi::queries() const {
  std::lock_guard lock(state_->mutex);
  return state_->queries;
}

bool SimWmi::security_initialized() const {
  std::lock_guard lock(state_->mutex);
  return state_->security;
}

}  // namespace vorna::sim
