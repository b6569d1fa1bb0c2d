// The service-monitor task. Wine 8's Task Scheduler does not implement several methods the task
// needs (the principal's put_LogonType, put_RunLevel and put_GroupId, ITaskSettings::get_IdleSettings,
// and creating a time trigger all answer E_NOTIMPL), so every step is exercised against fake Task
// Scheduler objects handed out through the COM library seam, which also records CoInitializeEx,
// CoInitializeSecurity and CoUninitialize. The real functions then run once against Wine's own Task
// Scheduler at the end of this file.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Environment/MonitorTaskSeam.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <comdef.h>
#include <taskschd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

using UtilEnvironment::detail::IComLibrary;
using VellumirTest::Describe;
using VellumirTest::LogCapture;

namespace {

const char kCreate[] = "UtilEnvironment::CreateMonitorProcedure";
const char kDelete[] = "UtilEnvironment::DeleteMonitorProcedure";

std::string Narrow(const wchar_t* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

std::string Text(BSTR text) { return text ? Narrow(text, ::SysStringLen(text)) : "<null>"; }

std::string VariantText(const VARIANT& v)
{
    if (v.vt == VT_EMPTY) return "VT_EMPTY";
    if (v.vt == VT_BSTR) return "VT_BSTR '" + Text(v.bstrVal) + "'";
    return "VT " + std::to_string(v.vt);
}

// What the fakes saw, in order: "Interface::Method(arguments)" for every call, "release <role>" when
// an object's last reference goes. A method named in `results` answers that HRESULT.
struct Journal {
    std::vector<std::string> events;
    std::map<std::string, HRESULT> results;

    HRESULT Call(const std::string& method, const std::string& arguments = "")
    {
        events.push_back(method + "(" + arguments + ")");
        const auto it = results.find(method);
        return it == results.end() ? S_OK : it->second;
    }
};

// Reference counting, IDispatch and the journal for one fake object playing one role.
template <typename Interface>
class Fake : public Interface {
public:
    Fake(Journal& journal, std::string interfaceName, std::string role)
        : _journal(journal), _interface(std::move(interfaceName)), _role(std::move(role))
    {
    }
    virtual ~Fake() = default;

    // Hands the object out through an out-parameter: one reference, owned by the caller.
    template <typename Out>
    HRESULT HandOut(HRESULT hr, Out** out)
    {
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        ++handedOut;
        refs = 1;
        *out = this;
        return hr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (queryTarget != nullptr) {
            const HRESULT hr = Call("QueryInterface", iid == *queryIid ? queryIidName : "another IID");
            if (FAILED(hr)) {
                *out = nullptr;
                return hr;
            }
            return queryTarget(hr, out);
        }
        *out = nullptr;
        return Unexpected("QueryInterface");
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        _journal.events.push_back("unexpected AddRef of " + _role);
        return ++refs;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        if (refs <= 0) {
            _journal.events.push_back("over-release " + _role);
            return 0;
        }
        if (--refs == 0) _journal.events.push_back("release " + _role);
        return static_cast<ULONG>(refs);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return Unexpected("GetTypeInfoCount"); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return Unexpected("GetTypeInfo"); }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return Unexpected("GetIDsOfNames");
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return Unexpected("Invoke");
    }

    int refs = 0;
    int handedOut = 0;
    const std::string& Role() const { return _role; }

    // For roles that are asked for another interface (trigger, action).
    const IID* queryIid = nullptr;
    std::string queryIidName;
    std::function<HRESULT(HRESULT, void**)> queryTarget;

protected:
    HRESULT Call(const char* method, const std::string& arguments = "")
    {
        return _journal.Call(_interface + "::" + method, arguments);
    }
    HRESULT Unexpected(const char* method)
    {
        _journal.events.push_back("unexpected " + _interface + "::" + method);
        return E_NOTIMPL;
    }

private:
    Journal& _journal;
    std::string _interface;
    std::string _role;
};

#define UNUSED_METHOD(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return this->Unexpected(#name); }
#define UNUSED_PROPERTY(name, type) UNUSED_METHOD(get_##name, type*) UNUSED_METHOD(put_##name, type)

class FakeRegisteredTask : public Fake<IRegisteredTask> {
public:
    FakeRegisteredTask(Journal& j) : Fake(j, "IRegisteredTask", "registered task") {}
    UNUSED_METHOD(get_Name, BSTR*)
    UNUSED_METHOD(get_Path, BSTR*)
    UNUSED_METHOD(get_State, TASK_STATE*)
    UNUSED_PROPERTY(Enabled, VARIANT_BOOL)
    UNUSED_METHOD(Run, VARIANT, IRunningTask**)
    UNUSED_METHOD(RunEx, VARIANT, LONG, LONG, BSTR, IRunningTask**)
    UNUSED_METHOD(GetInstances, LONG, IRunningTaskCollection**)
    UNUSED_METHOD(get_LastRunTime, DATE*)
    UNUSED_METHOD(get_LastTaskResult, LONG*)
    UNUSED_METHOD(get_NumberOfMissedRuns, LONG*)
    UNUSED_METHOD(get_NextRunTime, DATE*)
    UNUSED_METHOD(get_Definition, ITaskDefinition**)
    UNUSED_METHOD(get_Xml, BSTR*)
    UNUSED_METHOD(GetSecurityDescriptor, LONG, BSTR*)
    UNUSED_METHOD(SetSecurityDescriptor, BSTR, LONG)
    UNUSED_METHOD(Stop, LONG)
    UNUSED_METHOD(GetRunTimes, const LPSYSTEMTIME, const LPSYSTEMTIME, DWORD*, LPSYSTEMTIME*)
};

class FakeRegistrationInfo : public Fake<IRegistrationInfo> {
public:
    FakeRegistrationInfo(Journal& j) : Fake(j, "IRegistrationInfo", "registration info") {}
    HRESULT STDMETHODCALLTYPE put_Author(BSTR author) override { return Call("put_Author", Text(author)); }
    UNUSED_PROPERTY(Description, BSTR)
    UNUSED_METHOD(get_Author, BSTR*)
    UNUSED_PROPERTY(Version, BSTR)
    UNUSED_PROPERTY(Date, BSTR)
    UNUSED_PROPERTY(Documentation, BSTR)
    UNUSED_PROPERTY(XmlText, BSTR)
    UNUSED_PROPERTY(URI, BSTR)
    UNUSED_PROPERTY(SecurityDescriptor, VARIANT)
    UNUSED_PROPERTY(Source, BSTR)
};

class FakePrincipal : public Fake<IPrincipal> {
public:
    FakePrincipal(Journal& j) : Fake(j, "IPrincipal", "principal") {}
    HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE logon) override
    {
        return Call("put_LogonType", std::to_string(logon));
    }
    HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE level) override
    {
        return Call("put_RunLevel", std::to_string(level));
    }
    HRESULT STDMETHODCALLTYPE put_GroupId(BSTR group) override { return Call("put_GroupId", Text(group)); }
    UNUSED_PROPERTY(Id, BSTR)
    UNUSED_PROPERTY(DisplayName, BSTR)
    UNUSED_PROPERTY(UserId, BSTR)
    UNUSED_METHOD(get_LogonType, TASK_LOGON_TYPE*)
    UNUSED_METHOD(get_GroupId, BSTR*)
    UNUSED_METHOD(get_RunLevel, TASK_RUNLEVEL_TYPE*)
};

class FakeIdleSettings : public Fake<IIdleSettings> {
public:
    FakeIdleSettings(Journal& j) : Fake(j, "IIdleSettings", "idle settings") {}
    HRESULT STDMETHODCALLTYPE put_WaitTimeout(BSTR timeout) override
    {
        return Call("put_WaitTimeout", Text(timeout));
    }
    UNUSED_PROPERTY(IdleDuration, BSTR)
    UNUSED_METHOD(get_WaitTimeout, BSTR*)
    UNUSED_PROPERTY(StopOnIdleEnd, VARIANT_BOOL)
    UNUSED_PROPERTY(RestartOnIdle, VARIANT_BOOL)
};

class FakeSettings : public Fake<ITaskSettings> {
public:
    FakeSettings(Journal& j, FakeIdleSettings& idle) : Fake(j, "ITaskSettings", "settings"), _idle(idle) {}
    HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL start) override
    {
        return Call("put_StartWhenAvailable", std::to_string(start));
    }
    HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings** settings) override
    {
        return _idle.HandOut(Call("get_IdleSettings"), settings);
    }
    UNUSED_PROPERTY(AllowDemandStart, VARIANT_BOOL)
    UNUSED_PROPERTY(RestartInterval, BSTR)
    UNUSED_PROPERTY(RestartCount, INT)
    UNUSED_PROPERTY(MultipleInstances, TASK_INSTANCES_POLICY)
    UNUSED_PROPERTY(StopIfGoingOnBatteries, VARIANT_BOOL)
    UNUSED_PROPERTY(DisallowStartIfOnBatteries, VARIANT_BOOL)
    UNUSED_PROPERTY(AllowHardTerminate, VARIANT_BOOL)
    UNUSED_METHOD(get_StartWhenAvailable, VARIANT_BOOL*)
    UNUSED_PROPERTY(XmlText, BSTR)
    UNUSED_PROPERTY(RunOnlyIfNetworkAvailable, VARIANT_BOOL)
    UNUSED_PROPERTY(ExecutionTimeLimit, BSTR)
    UNUSED_PROPERTY(Enabled, VARIANT_BOOL)
    UNUSED_PROPERTY(DeleteExpiredTaskAfter, BSTR)
    UNUSED_PROPERTY(Priority, INT)
    UNUSED_PROPERTY(Compatibility, TASK_COMPATIBILITY)
    UNUSED_PROPERTY(Hidden, VARIANT_BOOL)
    UNUSED_METHOD(put_IdleSettings, IIdleSettings*)
    UNUSED_PROPERTY(RunOnlyIfIdle, VARIANT_BOOL)
    UNUSED_PROPERTY(WakeToRun, VARIANT_BOOL)
    UNUSED_METHOD(get_NetworkSettings, INetworkSettings**)
    UNUSED_METHOD(put_NetworkSettings, INetworkSettings*)

private:
    FakeIdleSettings& _idle;
};

class FakeRepetition : public Fake<IRepetitionPattern> {
public:
    FakeRepetition(Journal& j) : Fake(j, "IRepetitionPattern", "repetition pattern") {}
    HRESULT STDMETHODCALLTYPE put_Interval(BSTR interval) override { return Call("put_Interval", Text(interval)); }
    UNUSED_METHOD(get_Interval, BSTR*)
    UNUSED_PROPERTY(Duration, BSTR)
    UNUSED_PROPERTY(StopAtDurationEnd, VARIANT_BOOL)
};

// Plays the trigger that the collection creates and, as a second object, the time trigger that the
// trigger answers for IID_ITimeTrigger.
class FakeTimeTrigger : public Fake<ITimeTrigger> {
public:
    FakeTimeTrigger(Journal& j, const char* interfaceName, const char* role, FakeRepetition* repetition)
        : Fake(j, interfaceName, role), _repetition(repetition)
    {
    }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR id) override { return Call("put_Id", Text(id)); }
    HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) override
    {
        return Call("put_StartBoundary", Text(start));
    }
    HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern** repeat) override
    {
        return _repetition->HandOut(Call("get_Repetition"), repeat);
    }
    UNUSED_METHOD(get_Type, TASK_TRIGGER_TYPE2*)
    UNUSED_METHOD(get_Id, BSTR*)
    UNUSED_METHOD(put_Repetition, IRepetitionPattern*)
    UNUSED_PROPERTY(ExecutionTimeLimit, BSTR)
    UNUSED_METHOD(get_StartBoundary, BSTR*)
    UNUSED_PROPERTY(EndBoundary, BSTR)
    UNUSED_PROPERTY(Enabled, VARIANT_BOOL)
    UNUSED_PROPERTY(RandomDelay, BSTR)

private:
    FakeRepetition* _repetition;
};

class FakeTriggers : public Fake<ITriggerCollection> {
public:
    FakeTriggers(Journal& j, FakeTimeTrigger& trigger) : Fake(j, "ITriggerCollection", "trigger collection"), _trigger(trigger) {}
    HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override
    {
        return _trigger.HandOut(Call("Create", std::to_string(type)), trigger);
    }
    UNUSED_METHOD(get_Count, LONG*)
    UNUSED_METHOD(get_Item, LONG, ITrigger**)
    UNUSED_METHOD(get__NewEnum, IUnknown**)
    UNUSED_METHOD(Remove, VARIANT)
    UNUSED_METHOD(Clear)

private:
    FakeTimeTrigger& _trigger;
};

// Plays the action that the collection creates and, as a second object, its IExecAction.
class FakeExecAction : public Fake<IExecAction> {
public:
    FakeExecAction(Journal& j, const char* interfaceName, const char* role) : Fake(j, interfaceName, role) {}
    HRESULT STDMETHODCALLTYPE put_Path(BSTR path) override { return Call("put_Path", Text(path)); }
    HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) override
    {
        return Call("put_Arguments", Text(arguments));
    }
    UNUSED_PROPERTY(Id, BSTR)
    UNUSED_METHOD(get_Type, TASK_ACTION_TYPE*)
    UNUSED_METHOD(get_Path, BSTR*)
    UNUSED_METHOD(get_Arguments, BSTR*)
    UNUSED_PROPERTY(WorkingDirectory, BSTR)
};

class FakeActions : public Fake<IActionCollection> {
public:
    FakeActions(Journal& j, FakeExecAction& action) : Fake(j, "IActionCollection", "action collection"), _action(action) {}
    HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** action) override
    {
        return _action.HandOut(Call("Create", std::to_string(type)), action);
    }
    UNUSED_METHOD(get_Count, LONG*)
    UNUSED_METHOD(get_Item, LONG, IAction**)
    UNUSED_METHOD(get__NewEnum, IUnknown**)
    UNUSED_PROPERTY(XmlText, BSTR)
    UNUSED_METHOD(Remove, VARIANT)
    UNUSED_METHOD(Clear)
    UNUSED_PROPERTY(Context, BSTR)

private:
    FakeExecAction& _action;
};

struct FakeParts;

class FakeDefinition : public Fake<ITaskDefinition> {
public:
    FakeDefinition(Journal& j, FakeParts& parts) : Fake(j, "ITaskDefinition", "definition"), _parts(parts) {}
    HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** info) override;
    HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** principal) override;
    HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** settings) override;
    HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** triggers) override;
    HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** actions) override;
    UNUSED_METHOD(put_RegistrationInfo, IRegistrationInfo*)
    UNUSED_METHOD(put_Triggers, ITriggerCollection*)
    UNUSED_METHOD(put_Settings, ITaskSettings*)
    UNUSED_PROPERTY(Data, BSTR)
    UNUSED_METHOD(put_Principal, IPrincipal*)
    UNUSED_METHOD(put_Actions, IActionCollection*)
    UNUSED_PROPERTY(XmlText, BSTR)

private:
    FakeParts& _parts;
};

class FakeFolder : public Fake<ITaskFolder> {
public:
    FakeFolder(Journal& j, FakeDefinition& definition, FakeRegisteredTask& registered)
        : Fake(j, "ITaskFolder", "root folder"), _definition(definition), _registered(registered)
    {
    }
    HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) override
    {
        return Call("DeleteTask", Text(name) + ", " + std::to_string(flags));
    }
    HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                                                     VARIANT user, VARIANT password, TASK_LOGON_TYPE logon,
                                                     VARIANT sddl, IRegisteredTask** task) override
    {
        const std::string arguments = Text(path) + ", " +
                                      (definition == &_definition ? "the definition" : "another definition") +
                                      ", " + std::to_string(flags) + ", " + VariantText(user) + ", " +
                                      VariantText(password) + ", " + std::to_string(logon) + ", " + VariantText(sddl);
        return _registered.HandOut(Call("RegisterTaskDefinition", arguments), task);
    }
    UNUSED_METHOD(get_Name, BSTR*)
    UNUSED_METHOD(get_Path, BSTR*)
    UNUSED_METHOD(GetFolder, BSTR, ITaskFolder**)
    UNUSED_METHOD(GetFolders, LONG, ITaskFolderCollection**)
    UNUSED_METHOD(CreateFolder, BSTR, VARIANT, ITaskFolder**)
    UNUSED_METHOD(DeleteFolder, BSTR, LONG)
    UNUSED_METHOD(GetTask, BSTR, IRegisteredTask**)
    UNUSED_METHOD(GetTasks, LONG, IRegisteredTaskCollection**)
    UNUSED_METHOD(RegisterTask, BSTR, BSTR, LONG, VARIANT, VARIANT, TASK_LOGON_TYPE, VARIANT, IRegisteredTask**)
    UNUSED_METHOD(GetSecurityDescriptor, LONG, BSTR*)
    UNUSED_METHOD(SetSecurityDescriptor, BSTR, LONG)

private:
    FakeDefinition& _definition;
    FakeRegisteredTask& _registered;
};

class FakeService : public Fake<ITaskService> {
public:
    FakeService(Journal& j, FakeFolder& folder, FakeDefinition& definition)
        : Fake(j, "ITaskService", "service"), _folder(folder), _definition(definition)
    {
    }
    HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) override
    {
        return Call("Connect", VariantText(server) + ", " + VariantText(user) + ", " + VariantText(domain) +
                                   ", " + VariantText(password));
    }
    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) override
    {
        return _folder.HandOut(Call("GetFolder", Text(path)), folder);
    }
    HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** definition) override
    {
        return _definition.HandOut(Call("NewTask", std::to_string(flags)), definition);
    }
    UNUSED_METHOD(GetRunningTasks, LONG, IRunningTaskCollection**)
    UNUSED_METHOD(get_Connected, VARIANT_BOOL*)
    UNUSED_METHOD(get_TargetServer, BSTR*)
    UNUSED_METHOD(get_ConnectedUser, BSTR*)
    UNUSED_METHOD(get_ConnectedDomain, BSTR*)
    UNUSED_METHOD(get_HighestVersion, DWORD*)

private:
    FakeFolder& _folder;
    FakeDefinition& _definition;
};

struct FakeParts {
    explicit FakeParts(Journal& j)
        : registered(j), registrationInfo(j), principal(j), idleSettings(j), settings(j, idleSettings),
          repetition(j), timeTrigger(j, "ITimeTrigger", "time trigger", &repetition),
          trigger(j, "ITrigger", "trigger", nullptr), triggers(j, trigger), execAction(j, "IExecAction", "exec action"),
          action(j, "IAction", "action"), actions(j, action), definition(j, *this),
          folder(j, definition, registered), service(j, folder, definition)
    {
        trigger.queryIid = &IID_ITimeTrigger;
        trigger.queryIidName = "IID_ITimeTrigger";
        trigger.queryTarget = [this](HRESULT hr, void** out) {
            return timeTrigger.HandOut(hr, reinterpret_cast<ITimeTrigger**>(out));
        };
        action.queryIid = &IID_IExecAction;
        action.queryIidName = "IID_IExecAction";
        action.queryTarget = [this](HRESULT hr, void** out) {
            return execAction.HandOut(hr, reinterpret_cast<IExecAction**>(out));
        };
    }

    // Every object that was handed out was released exactly once.
    std::vector<std::string> Unbalanced() const
    {
        std::vector<std::string> out;
        const auto check = [&](const auto& fake) {
            if (fake.refs != 0 || fake.handedOut > 1) {
                out.push_back(fake.Role() + ": refs " + std::to_string(fake.refs) + ", handed out " +
                              std::to_string(fake.handedOut));
            }
        };
        check(registered);
        check(registrationInfo);
        check(principal);
        check(idleSettings);
        check(settings);
        check(repetition);
        check(timeTrigger);
        check(trigger);
        check(triggers);
        check(execAction);
        check(action);
        check(actions);
        check(definition);
        check(folder);
        check(service);
        return out;
    }

    FakeRegisteredTask registered;
    FakeRegistrationInfo registrationInfo;
    FakePrincipal principal;
    FakeIdleSettings idleSettings;
    FakeSettings settings;
    FakeRepetition repetition;
    FakeTimeTrigger timeTrigger;
    FakeTimeTrigger trigger;
    FakeTriggers triggers;
    FakeExecAction execAction;
    FakeExecAction action;
    FakeActions actions;
    FakeDefinition definition;
    FakeFolder folder;
    FakeService service;
};

HRESULT FakeDefinition::get_RegistrationInfo(IRegistrationInfo** info)
{
    return _parts.registrationInfo.HandOut(Call("get_RegistrationInfo"), info);
}
HRESULT FakeDefinition::get_Principal(IPrincipal** principal)
{
    return _parts.principal.HandOut(Call("get_Principal"), principal);
}
HRESULT FakeDefinition::get_Settings(ITaskSettings** settings)
{
    return _parts.settings.HandOut(Call("get_Settings"), settings);
}
HRESULT FakeDefinition::get_Triggers(ITriggerCollection** triggers)
{
    return _parts.triggers.HandOut(Call("get_Triggers"), triggers);
}
HRESULT FakeDefinition::get_Actions(IActionCollection** actions)
{
    return _parts.actions.HandOut(Call("get_Actions"), actions);
}

// The COM library as the task sees it, handing out the fake service.
class FakeComLibrary final : public IComLibrary {
public:
    FakeComLibrary() : parts(journal) {}

    HRESULT InitializeEx(LPVOID reserved, DWORD coInit) override
    {
        return journal.Call("CoInitializeEx", Pointer(reserved) + ", " + std::to_string(coInit));
    }
    HRESULT InitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                               SOLE_AUTHENTICATION_SERVICE* authServices, void* reserved1, DWORD authnLevel,
                               DWORD impLevel, void* authList, DWORD capabilities, void* reserved3) override
    {
        return journal.Call("CoInitializeSecurity",
                            Pointer(securityDescriptor) + ", " + std::to_string(authServiceCount) + ", " +
                                Pointer(authServices) + ", " + Pointer(reserved1) + ", " + std::to_string(authnLevel) +
                                ", " + std::to_string(impLevel) + ", " + Pointer(authList) + ", " +
                                std::to_string(capabilities) + ", " + Pointer(reserved3));
    }
    HRESULT CreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId,
                           LPVOID* object) override
    {
        const std::string arguments = std::string(classId == CLSID_TaskScheduler ? "CLSID_TaskScheduler" : "?") +
                                      ", " + Pointer(outer) + ", " + std::to_string(context) + ", " +
                                      (interfaceId == IID_ITaskService ? "IID_ITaskService" : "?");
        return parts.service.HandOut(journal.Call("CoCreateInstance", arguments),
                                     reinterpret_cast<ITaskService**>(object));
    }
    void Uninitialize() override { journal.events.push_back("CoUninitialize"); }

    Journal journal;
    FakeParts parts;

private:
    static std::string Pointer(const void* p) { return p ? "pointer" : "null"; }
};

std::wstring SystemWindowsFolder()
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length);
}

std::string ExpectedPath()
{
    const std::wstring path = SystemWindowsFolder() + L"\\SYSTEM32\\SC.EXE";
    return Narrow(path.c_str(), path.size());
}

const std::vector<std::string> kOpening = {
    "CoInitializeEx(null, 0)",
    "CoInitializeSecurity(null, -1, null, null, 6, 3, null, 0, null)",
    "CoCreateInstance(CLSID_TaskScheduler, null, 1, IID_ITaskService)",
    "ITaskService::Connect(VT_EMPTY, VT_EMPTY, VT_EMPTY, VT_EMPTY)",
    "ITaskService::GetFolder(\\)",
};

// Every call, argument and release of a successful registration, in order.
std::vector<std::string> SuccessfulRegistration(const std::string& name, const std::string& interval)
{
    std::vector<std::string> events = kOpening;
    const std::vector<std::string> rest = {
        "ITaskService::NewTask(0)",
        "release service",
        "ITaskDefinition::get_RegistrationInfo()",
        "IRegistrationInfo::put_Author(Quillfen Inc.)",
        "release registration info",
        "ITaskDefinition::get_Principal()",
        "IPrincipal::put_LogonType(3)",
        "IPrincipal::put_RunLevel(1)",
        "IPrincipal::put_GroupId(SYSTEM)",
        "release principal",
        "ITaskDefinition::get_Settings()",
        "ITaskSettings::put_StartWhenAvailable(-1)",
        "ITaskSettings::get_IdleSettings()",
        "release settings",
        "IIdleSettings::put_WaitTimeout(PT5M)",
        "release idle settings",
        "ITaskDefinition::get_Triggers()",
        "ITriggerCollection::Create(1)",
        "release trigger collection",
        "ITrigger::QueryInterface(IID_ITimeTrigger)",
        "release trigger",
        "ITimeTrigger::put_Id(Trigger1)",
        "ITimeTrigger::put_StartBoundary(2005-01-01T12:05:00)",
        "ITimeTrigger::get_Repetition()",
        "release time trigger",
        "IRepetitionPattern::put_Interval(" + interval + ")",
        "release repetition pattern",
        "ITaskDefinition::get_Actions()",
        "IActionCollection::Create(0)",
        "release action collection",
        "IAction::QueryInterface(IID_IExecAction)",
        "release action",
        "IExecAction::put_Path(" + ExpectedPath() + ")",
        "IExecAction::put_Arguments( START QFTovrelin)",
        "release exec action",
        // The earlier task goes only now that its replacement is built.
        "ITaskFolder::DeleteTask(" + name + ", 0)",
        "ITaskFolder::RegisterTaskDefinition(" + name +
            ", the definition, 6, VT_EMPTY, VT_EMPTY, 3, VT_BSTR '')",
        "release root folder",
        "release definition",
        "release registered task",
        "CoUninitialize",
    };
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

std::string Lines(const std::vector<std::string>& events)
{
    std::string out;
    for (const std::string& e : events) out += "  " + e + "\n";
    return out;
}

// Everything up to and including the first event of the method, then the given tail.
std::vector<std::string> UpTo(const std::vector<std::string>& events, const std::string& method,
                              const std::vector<std::string>& tail)
{
    std::vector<std::string> out;
    for (const std::string& e : events) {
        out.push_back(e);
        if (e.rfind(method + "(", 0) == 0) break;
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(MonitorTask, RegistrationMakesEveryCallAndReleaseInOrder)
{
    FakeComLibrary com;
    LogCapture log;
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"QFTovrelinMonitor", 5));
    const auto expected = SuccessfulRegistration("QFTovrelinMonitor", "PT5M");
    EXPECT_EQ(com.journal.events, expected) << Lines(com.journal.events);
    EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
    ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
    EXPECT_TRUE(log.Has(spdlog::level::info, kCreate, "Success! Task successfully registered. "));
    EXPECT_EQ(log.Records()[0].file, "Utilities/Environment/Environment.cpp");
}

TEST(MonitorTask, IntervalIsWrittenAsUnsignedMinutes)
{
    const std::pair<uint32_t, const char*> cases[] = {{0, "PT0M"}, {1, "PT1M"}, {60, "PT60M"},
                                                      {4294967295u, "PT4294967295M"}};
    for (const auto& [minutes, text] : cases) {
        FakeComLibrary com;
        EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", minutes));
        EXPECT_EQ(com.journal.events, SuccessfulRegistration("Monitor", text)) << Lines(com.journal.events);
    }
}

TEST(MonitorTask, TaskNameEndsAtItsFirstNul)
{
    FakeComLibrary com;
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, std::wstring(L"Mon\0itor", 8), 5));
    EXPECT_EQ(com.journal.events, SuccessfulRegistration("Mon", "PT5M")) << Lines(com.journal.events);

    FakeComLibrary deletion;
    EXPECT_TRUE(UtilEnvironment::detail::DeleteMonitorProcedure(deletion, std::wstring(L"Mon\0itor", 8)));
    EXPECT_EQ(deletion.journal.events[5], "ITaskFolder::DeleteTask(Mon, 0)");
}

// Saves and restores WINDIR in both the process environment and the C runtime's copy.
class WindirOverride {
public:
    explicit WindirOverride(const wchar_t* value)
    {
        if (const wchar_t* old = _wgetenv(L"WINDIR")) _old = old;
        ::SetEnvironmentVariableW(L"WINDIR", value);
        _wputenv_s(L"WINDIR", value);
    }
    ~WindirOverride()
    {
        ::SetEnvironmentVariableW(L"WINDIR", _old.empty() ? nullptr : _old.c_str());
        _wputenv_s(L"WINDIR", _old.c_str());
    }

private:
    std::wstring _old;
};

TEST(MonitorTask, ProgramPathComesFromTheSystemsWindowsFolderNotWindir)
{
    // The task runs elevated: whoever sets WINDIR for the registering process must not pick its program.
    WindirOverride windir(L"C:\\Users\\Public\\Elsewhere\\");
    FakeComLibrary com;
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5));
    const std::string expected = "IExecAction::put_Path(" + ExpectedPath() + ")";
    EXPECT_NE(std::find(com.journal.events.begin(), com.journal.events.end(), expected), com.journal.events.end())
        << Lines(com.journal.events);
    wchar_t systemFolder[MAX_PATH] = {};  // the system's own sc.exe, found apart from ExpectedPath()
    const UINT systemLength = ::GetSystemDirectoryW(systemFolder, MAX_PATH);
    const std::string systemProgram = Narrow(systemFolder, systemLength) + "\\SC.EXE";
    EXPECT_EQ(_stricmp(ExpectedPath().c_str(), systemProgram.c_str()), 0) << ExpectedPath() << " / " << systemProgram;
    for (const std::string& e : com.journal.events) EXPECT_EQ(e.find("Elsewhere"), std::string::npos) << e;
}

const std::vector<std::string> kCommonEnd = {"release root folder", "release definition", "CoUninitialize"};

std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(MonitorTask, EachFailingRegistrationStepRecordsReleasesAndKeepsTheOldTask)
{
    struct Case {
        const char* method;
        const char* message;
        std::vector<std::string> tail;  // the events after the failing call
    } cases[] = {
        {"CoCreateInstance", "Create an instance of ITaskService failed, -7ff8fff2", {"CoUninitialize"}},
        {"ITaskService::Connect", "ITaskService::Connect failed: -7ff8fff2", {"release service", "CoUninitialize"}},
        {"ITaskService::GetFolder", "Cannot get Root folder pointer: -7ff8fff2",
         {"release service", "CoUninitialize"}},
        {"ITaskService::NewTask", "CoCreate an instance of the TaskService class failed, -7ff8fff2",
         {"release service", "release root folder", "CoUninitialize"}},
        {"ITaskDefinition::get_RegistrationInfo", "Cannot get identification pointer, -7ff8fff2", kCommonEnd},
        {"IRegistrationInfo::put_Author", "Cannot put identification info, -7ff8fff2",
         Then({"release registration info"}, kCommonEnd)},
        {"ITaskDefinition::get_Principal", "Cannot get principal pointer, -7ff8fff2", kCommonEnd},
        {"IPrincipal::put_GroupId", "Cannot get principal pointer, -7ff8fff2", Then({"release principal"}, kCommonEnd)},
        {"ITaskDefinition::get_Settings", "Cannot get settings pointer, -7ff8fff2", kCommonEnd},
        {"ITaskSettings::put_StartWhenAvailable", "Cannot put setting information, -7ff8fff2",
         Then({"release settings"}, kCommonEnd)},
        {"ITaskSettings::get_IdleSettings", "Cannot get idle setting information, -7ff8fff2",
         Then({"release settings"}, kCommonEnd)},
        {"IIdleSettings::put_WaitTimeout", "Cannot put idle setting information, -7ff8fff2",
         Then({"release idle settings"}, kCommonEnd)},
        {"ITaskDefinition::get_Triggers", "Cannot get trigger collection, -7ff8fff2", kCommonEnd},
        {"ITriggerCollection::Create", "Cannot create trigger, -7ff8fff2",
         Then({"release trigger collection"}, kCommonEnd)},
        {"ITrigger::QueryInterface", "QueryInterface call failed for ITimeTrigger, -7ff8fff2",
         Then({"release trigger"}, kCommonEnd)},
        {"ITimeTrigger::put_StartBoundary", "Cannot add start boundary to trigger, -7ff8fff2",
         Then({"release time trigger"}, kCommonEnd)},
        {"ITimeTrigger::get_Repetition", "Cannot get repetition pattern, -7ff8fff2",
         Then({"release time trigger"}, kCommonEnd)},
        {"IRepetitionPattern::put_Interval", "Cannot put repetition interval, -7ff8fff2",
         Then({"release repetition pattern"}, kCommonEnd)},
        {"ITaskDefinition::get_Actions", "Cannot get Task collection pointer, -7ff8fff2", kCommonEnd},
        {"IActionCollection::Create", "Cannot create the action, -7ff8fff2",
         Then({"release action collection"}, kCommonEnd)},
        {"IAction::QueryInterface", "QueryInterface call failed for IExecAction, -7ff8fff2",
         Then({"release action"}, kCommonEnd)},
        {"IExecAction::put_Path", "Cannot put action path, -7ff8fff2", Then({"release exec action"}, kCommonEnd)},
        {"IExecAction::put_Arguments", "Cannot put action arguments, -7ff8fff2",
         Then({"release exec action"}, kCommonEnd)},
        {"ITaskFolder::RegisterTaskDefinition", "Error saving the Task , -7ff8fff2", kCommonEnd},
    };
    const auto success = SuccessfulRegistration("Monitor", "PT5M");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeComLibrary com;
        com.journal.results[c.method] = E_OUTOFMEMORY;
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5));
        EXPECT_EQ(com.journal.events, UpTo(success, c.method, c.tail)) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, c.message)) << Describe(log.Records());
        if (std::string(c.method) != "ITaskFolder::RegisterTaskDefinition") {
            const auto& events = com.journal.events;
            EXPECT_EQ(std::find_if(events.begin(), events.end(),
                                   [](const std::string& e) { return e.rfind("ITaskFolder::DeleteTask", 0) == 0; }),
                      events.end())
                << "a registration that fails before it is ready must not delete the existing task";
        }
    }
}

TEST(MonitorTask, UntestedAndRecordOnlyStepsLetTheRegistrationSucceed)
{
    struct Case {
        const char* method;
        HRESULT result;
        const char* message;  // the error record besides the success record, if any
    } cases[] = {
        {"IPrincipal::put_LogonType", E_NOTIMPL, nullptr},
        {"IPrincipal::put_RunLevel", E_NOTIMPL, nullptr},
        {"ITimeTrigger::put_Id", E_OUTOFMEMORY, "Cannot put trigger ID, -7ff8fff2"},
        {"ITaskFolder::DeleteTask", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr},  // there was no task
        {"IRegistrationInfo::put_Author", S_FALSE, nullptr},  // any result that is not negative succeeds
        {"ITaskFolder::RegisterTaskDefinition", S_FALSE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeComLibrary com;
        com.journal.results[c.method] = c.result;
        LogCapture log;
        EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5));
        EXPECT_EQ(com.journal.events, SuccessfulRegistration("Monitor", "PT5M")) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        EXPECT_EQ(log.Records().size(), c.message ? 2u : 1u) << Describe(log.Records());
        if (c.message) {
            EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, c.message)) << Describe(log.Records());
        }
        EXPECT_TRUE(log.Has(spdlog::level::info, kCreate, "Success! Task successfully registered. "));
    }
}

TEST(MonitorTask, ComOpeningIsBalancedInBothOperations)
{
    struct Case {
        const char* method;
        HRESULT result;
        const char* message;  // nullptr: the opening succeeds
        std::vector<std::string> events;
    } cases[] = {
        {"CoInitializeEx", RPC_E_CHANGED_MODE, "CoInitializeEx failed: -7ffefefa", {kOpening[0]}},
        {"CoInitializeEx", E_OUTOFMEMORY, "CoInitializeEx failed: -7ff8fff2", {kOpening[0]}},
        {"CoInitializeSecurity", RPC_E_TOO_LATE, "CoInitializeSecurity failed: -7ffefee7",
         {kOpening[0], kOpening[1], "CoUninitialize"}},
        {"CoInitializeSecurity", E_ACCESSDENIED, "CoInitializeSecurity failed: -7ff8fffb",
         {kOpening[0], kOpening[1], "CoUninitialize"}},
    };
    for (const char* function : {kCreate, kDelete}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(function) + " " + c.method);
            FakeComLibrary com;
            com.journal.results[c.method] = c.result;
            LogCapture log;
            const bool result = function == kCreate
                                    ? UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5)
                                    : UtilEnvironment::detail::DeleteMonitorProcedure(com, L"Monitor");
            EXPECT_FALSE(result);
            EXPECT_EQ(com.journal.events, c.events) << Lines(com.journal.events);
            ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
            EXPECT_TRUE(log.Has(spdlog::level::err, function, c.message)) << Describe(log.Records());
        }
    }

    // S_FALSE (COM already initialised on this thread) is a success and still balanced once.
    FakeComLibrary create;
    create.journal.results["CoInitializeEx"] = S_FALSE;
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(create, L"Monitor", 5));
    EXPECT_EQ(create.journal.events, SuccessfulRegistration("Monitor", "PT5M")) << Lines(create.journal.events);

    FakeComLibrary deletion;
    deletion.journal.results["CoInitializeEx"] = S_FALSE;
    EXPECT_TRUE(UtilEnvironment::detail::DeleteMonitorProcedure(deletion, L"Monitor"));
    EXPECT_EQ(std::count(deletion.journal.events.begin(), deletion.journal.events.end(), "CoUninitialize"), 1);
}

TEST(MonitorTask, DeletionReleasesTheServiceThenTheFolder)
{
    const std::vector<std::string> expected = Then(kOpening, {"ITaskFolder::DeleteTask(Monitor, 0)",
                                                              "release service", "release root folder",
                                                              "CoUninitialize"});
    {
        FakeComLibrary com;
        LogCapture log;
        EXPECT_TRUE(UtilEnvironment::detail::DeleteMonitorProcedure(com, L"Monitor"));
        EXPECT_EQ(com.journal.events, expected) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
    }
    {
        FakeComLibrary com;
        com.journal.results["ITaskFolder::DeleteTask"] = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::detail::DeleteMonitorProcedure(com, L"Monitor"));
        EXPECT_EQ(com.journal.events, expected) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kDelete, "Delete task failed, -7ff8fffe"));
    }
    const std::pair<const char*, std::vector<std::string>> openingFailures[] = {
        {"CoCreateInstance", {"CoUninitialize"}},
        {"ITaskService::Connect", {"release service", "CoUninitialize"}},
        {"ITaskService::GetFolder", {"release service", "CoUninitialize"}},
    };
    for (const auto& [method, tail] : openingFailures) {
        SCOPED_TRACE(method);
        FakeComLibrary com;
        com.journal.results[method] = E_OUTOFMEMORY;
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::detail::DeleteMonitorProcedure(com, L"Monitor"));
        EXPECT_EQ(com.journal.events, UpTo(expected, method, tail)) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_EQ(log.Records()[0].function, kDelete);
    }
}

// ---- against Wine's own Task Scheduler ----

const wchar_t kRealTask[] = L"VellumirRegistryTestsMonitor";

// Registers (or, with no XML, deletes) a task directly, and reports whether the task exists after.
bool RealTaskExists(const wchar_t* registerXml = nullptr, bool remove = false)
{
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool exists = false;
    {
        ITaskService* service = nullptr;
        if (SUCCEEDED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                         reinterpret_cast<void**>(&service)))) {
            VARIANT empty;
            ::VariantInit(&empty);
            ITaskFolder* root = nullptr;
            if (SUCCEEDED(service->Connect(empty, empty, empty, empty)) &&
                SUCCEEDED(service->GetFolder(_bstr_t(L"\\"), &root))) {
                if (remove) root->DeleteTask(_bstr_t(kRealTask), 0);
                if (registerXml) {
                    IRegisteredTask* registered = nullptr;
                    EXPECT_EQ(root->RegisterTask(_bstr_t(kRealTask), _bstr_t(registerXml), TASK_CREATE_OR_UPDATE,
                                                 empty, empty, TASK_LOGON_NONE, empty, &registered),
                              S_OK);
                    if (registered) registered->Release();
                }
                IRegisteredTask* task = nullptr;
                exists = SUCCEEDED(root->GetTask(_bstr_t(kRealTask), &task));
                if (task) task->Release();
                root->Release();
            }
            service->Release();
        }
    }
    if (SUCCEEDED(init)) ::CoUninitialize();
    return exists;
}

TEST(MonitorTaskOnWine, RealSchedulerDeletesAndKeepsTheOldTaskWhenItCannotBuildTheNewOne)
{
    RealTaskExists(nullptr, true);  // a task left by an interrupted run
    {
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::DeleteMonitorProcedure(kRealTask));
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kDelete, "Delete task failed, -7ff8fffe")) << Describe(log.Records());
    }

    // An existing task of the same name, as an earlier registration would have left it.
    const wchar_t xml[] =
        L"<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<Actions><Exec><Command>C:\\windows\\system32\\sc.exe</Command></Exec></Actions></Task>";
    ASSERT_TRUE(RealTaskExists(xml));
    {
        // Wine's principal answers E_NOTIMPL (-7fffbfff) to put_GroupId, so the new definition cannot
        // be built; the old task must still be there afterwards.
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::CreateMonitorProcedure(kRealTask, 5));
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, "Cannot get principal pointer, -7fffbfff"))
            << Describe(log.Records());
        EXPECT_TRUE(RealTaskExists());
    }
    {
        LogCapture log;
        EXPECT_TRUE(UtilEnvironment::DeleteMonitorProcedure(kRealTask));
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
        EXPECT_FALSE(RealTaskExists());
    }
}

}  // namespace
