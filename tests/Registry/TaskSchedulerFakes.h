/*
 * Lets a test run task-registration code against in-memory COM objects and compare what it did
 * with expected strings. FakeComLibrary owns the journal and a FakeParts; its CreateInstance hands
 * out the service, whose GetFolder and NewTask lead to the folder and the definition, and from
 * there to the remaining parts. An expected interface method writes its line through Call, which
 * also picks the HRESULT, and a method that returns an object passes that HRESULT to HandOut. A
 * test sets journal.results before the run, then reads journal.events and FakeParts::Unbalanced
 * after it.
 */
#pragma once
// Fake Task Scheduler objects and the COM library that hands them out, for the service-monitor task's
// tests: Wine's Task Scheduler lacks several of the methods the task calls. Every call, argument and
// release goes into one journal, in order.

#include "Utilities/Environment/MonitorTaskSeam.h"

#include <windows.h>

#include <comdef.h>
#include <taskschd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace TaskSchedulerFakes {

using UtilEnvironment::detail::IComLibrary;

// The text as plain ASCII, '?' for anything else.
std::string Narrow(const wchar_t* text, size_t length);
std::string Text(BSTR text);
// Shows a value only for VT_BSTR. Other types give the type number alone, so a VT_I4 holding 5
// prints "VT 3".
std::string VariantText(const VARIANT& v);

// What the fakes saw, in order: "Interface::Method(arguments)" for every call, "release <role>" when
// an object's last reference goes. A method named in `results` answers that HRESULT.
struct Journal {
    std::vector<std::string> events;
    // Keyed by the name without arguments, "ITaskFolder::DeleteTask" or "CoInitializeEx", so an
    // entry applies to each call of that method, whatever it is passed.
    std::map<std::string, HRESULT> results;

    // The event is written before the result is looked up, so a call that is told to fail still
    // appears in the journal. With E_FAIL stored for "ITaskFolder::DeleteTask", the line is added
    // as usual and E_FAIL comes back.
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
        // A scripted failure nulls the out-pointer and leaves refs and handedOut alone, so the
        // caller owes no Release for it.
        if (FAILED(hr)) {
            *out = nullptr;
            return hr;
        }
        ++handedOut;
        // Assigned rather than incremented, because a hand-out stands for a newly created object.
        // A second hand-out of the same fake is therefore visible in handedOut, not in refs.
        refs = 1;
        *out = this;
        // Passes on the scripted code itself, so a success other than S_OK, such as S_FALSE,
        // reaches the caller together with the object.
        return hr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // A role that sets queryTarget must set queryIid too, since the next line dereferences it.
        if (queryTarget != nullptr) {
            // The IID decides only the journal text. A request for a different interface is
            // written as "another IID" and still goes on to the target, so a test notices it in
            // the events, not in the HRESULT.
            const HRESULT hr = Call("QueryInterface", iid == *queryIid ? queryIidName : "another IID");
            if (FAILED(hr)) {
                *out = nullptr;
                return hr;
            }
            // The new reference belongs to the target object and this object's refs does not
            // change, so the caller has to release both.
            return queryTarget(hr, out);
        }
        *out = nullptr;
        // Roles without a target refuse each IID this way, IID_IUnknown included.
        return Unexpected("QueryInterface");
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        // HandOut sets refs directly, so this line means that the holder of the pointer took an
        // extra reference, for example by copying a smart pointer. The reference still counts and
        // needs its own Release.
        _journal.events.push_back("unexpected AddRef of " + _role);
        return ++refs;
    }
    // Reaching zero writes a journal line but deletes nothing: the fakes are members of FakeParts,
    // so their counters can still be read after the last release.
    ULONG STDMETHODCALLTYPE Release() override
    {
        // An extra Release is reported by this journal line alone. refs stays at 0, which
        // Unbalanced accepts, so a test has to look at the events as well.
        if (refs <= 0) {
            _journal.events.push_back("over-release " + _role);
            return 0;
        }
        // Going from 2 to 1 writes nothing; only the step from 1 to 0 is an event.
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
    // Counts successful hand-outs over the object's whole life; Release does not lower it.
    int handedOut = 0;
    const std::string& Role() const { return _role; }

    // For roles that are asked for another interface (trigger, action).
    const IID* queryIid = nullptr;
    std::string queryIidName;
    // Receives the HRESULT that the journal gave for QueryInterface and fills the out-pointer with
    // the other object.
    std::function<HRESULT(HRESULT, void**)> queryTarget;

protected:
    // Adds the interface name given to the constructor, so "put_GroupId" on the principal becomes
    // "IPrincipal::put_GroupId". That full name is also the key looked up in results.
    HRESULT Call(const char* method, const std::string& arguments = "")
    {
        return _journal.Call(_interface + "::" + method, arguments);
    }
    // Does not consult results, so a method answered here returns E_NOTIMPL whatever the test
    // scripted. Its out-parameters are left untouched.
    HRESULT Unexpected(const char* method)
    {
        _journal.events.push_back("unexpected " + _interface + "::" + method);
        return E_NOTIMPL;
    }

private:
    // Shared by all the fakes of one FakeParts, which is what puts their events in a single order.
    // It has to outlive them.
    Journal& _journal;
    std::string _interface;
    std::string _role;
};

// The Task Scheduler interfaces are abstract, so a fake must override even the methods it does not
// expect. The stub logs its own name: UNUSED_METHOD(Stop, LONG) in FakeRegisteredTask writes
// "unexpected IRegisteredTask::Stop". To start supporting a method, replace its stub with an
// override that uses Call.
#define UNUSED_METHOD(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return this->Unexpected(#name); }
// UNUSED_PROPERTY(Id, BSTR) yields get_Id(BSTR*) and put_Id(BSTR). Where one half of a property is
// implemented, the other half is stubbed with UNUSED_METHOD instead.
#define UNUSED_PROPERTY(name, type) UNUSED_METHOD(get_##name, type*) UNUSED_METHOD(put_##name, type)

// Exists to be handed out by RegisterTaskDefinition and released again; its own interface methods
// are all stubs.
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

// Accepts only the author. Setting or reading another property is journaled as unexpected and
// fails with E_NOTIMPL.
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
        // Enums are journaled as numbers, so TASK_LOGON_GROUP appears as
        // "IPrincipal::put_LogonType(4)".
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
    HRESULT STDMETHODCALLTYPE put_WaitTimeout(BSTR timeout) override { return Call("put_WaitTimeout", Text(timeout)); }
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
        // VARIANT_TRUE is -1, so switching this on is journaled as "put_StartWhenAvailable(-1)",
        // not with a 1.
        return Call("put_StartWhenAvailable", std::to_string(start));
    }
    HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings** settings) override
    {
        // The idle settings are an object of their own with a separate reference, which the caller
        // releases besides the one on the settings.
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
    // The interface name keeps the two objects apart in the journal: put_Id is logged as
    // "ITrigger::put_Id" on one and "ITimeTrigger::put_Id" on the other, and each can be given its
    // own result.
    FakeTimeTrigger(Journal& j, const char* interfaceName, const char* role, FakeRepetition* repetition)
        : Fake(j, interfaceName, role), _repetition(repetition)
    {
    }
    HRESULT STDMETHODCALLTYPE put_Id(BSTR id) override { return Call("put_Id", Text(id)); }
    HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) override { return Call("put_StartBoundary", Text(start)); }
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
    // Null for the object in the plain trigger role. get_Repetition dereferences it, so the
    // repetition may be asked for only through the time trigger.
    FakeRepetition* _repetition;
};

class FakeTriggers : public Fake<ITriggerCollection> {
public:
    FakeTriggers(Journal& j, FakeTimeTrigger& trigger)
        : Fake(j, "ITriggerCollection", "trigger collection"), _trigger(trigger)
    {
    }
    HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override
    {
        // The type changes the journal text, not the object: TASK_TRIGGER_TIME gives
        // "ITriggerCollection::Create(1)". There is one trigger to hand out, so a second
        // successful Create returns it again and Unbalanced reports it.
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
    // As with the triggers, the interface name separates calls made on the IAction from those made
    // on the IExecAction.
    FakeExecAction(Journal& j, const char* interfaceName, const char* role) : Fake(j, interfaceName, role) {}
    HRESULT STDMETHODCALLTYPE put_Path(BSTR path) override { return Call("put_Path", Text(path)); }
    HRESULT STDMETHODCALLTYPE put_Arguments(BSTR arguments) override { return Call("put_Arguments", Text(arguments)); }
    UNUSED_PROPERTY(Id, BSTR)
    UNUSED_METHOD(get_Type, TASK_ACTION_TYPE*)
    UNUSED_METHOD(get_Path, BSTR*)
    UNUSED_METHOD(get_Arguments, BSTR*)
    UNUSED_PROPERTY(WorkingDirectory, BSTR)
};

class FakeActions : public Fake<IActionCollection> {
public:
    FakeActions(Journal& j, FakeExecAction& action) : Fake(j, "IActionCollection", "action collection"), _action(action)
    {
    }
    HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type, IAction** action) override
    {
        // TASK_ACTION_EXEC is journaled as "IActionCollection::Create(0)".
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

// FakeDefinition and FakeParts need each other: FakeParts holds the definition by value, while the
// definition keeps only a reference back. This declaration is enough for the reference, and the
// getters that use the members are defined in the .cpp file.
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
    HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags, VARIANT user,
                                                     VARIANT password, TASK_LOGON_TYPE logon, VARIANT sddl,
                                                     IRegisteredTask** task) override
    {
        // Follows the parameter order. The definition is compared by address, which shows whether
        // the caller registers the same object that NewTask handed out.
        const std::string arguments = Text(path) + ", " +
                                      (definition == &_definition ? "the definition" : "another definition") + ", " +
                                      std::to_string(flags) + ", " + VariantText(user) + ", " + VariantText(password) +
                                      ", " + std::to_string(logon) + ", " + VariantText(sddl);
        // If the registration is scripted to fail, the caller gets a null task and has none to
        // release.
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
        // Four empty VARIANTs give "ITaskService::Connect(VT_EMPTY, VT_EMPTY, VT_EMPTY,
        // VT_EMPTY)".
        return Call("Connect", VariantText(server) + ", " + VariantText(user) + ", " + VariantText(domain) + ", " +
                                   VariantText(password));
    }
    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) override
    {
        // Works without an earlier Connect. The fakes do not enforce a call order; a test checks
        // it through the order of the events.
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

// Owns one fake for each role and wires them together. The parts hold references to each other and
// the lambdas capture this, so a FakeParts must stay where it was built: a copy's parts would
// still point into the original.
struct FakeParts {
    // Passing *this and sibling members here is fine because the constructors only store the
    // references and call nothing through them.
    explicit FakeParts(Journal& j)
        : registered(j),
          registrationInfo(j),
          principal(j),
          idleSettings(j),
          settings(j, idleSettings),
          repetition(j),
          timeTrigger(j, "ITimeTrigger", "time trigger", &repetition),
          trigger(j, "ITrigger", "trigger", nullptr),
          triggers(j, trigger),
          execAction(j, "IExecAction", "exec action"),
          action(j, "IAction", "action"),
          actions(j, action),
          definition(j, *this),
          folder(j, definition, registered),
          service(j, folder, definition)
    {
        // Only trigger and action get a query target. The objects they lead to have none, so a
        // further QueryInterface on those is journaled as unexpected.
        trigger.queryIid = &IID_ITimeTrigger;
        trigger.queryIidName = "IID_ITimeTrigger";
        trigger.queryTarget = [this](HRESULT hr, void** out) {
            // The cast makes HandOut store an ITimeTrigger pointer, the type the caller expects to
            // find behind the void**.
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
        // Generic because the fakes share only a class template, not a common base that could be
        // looped over.
        const auto check = [&](const auto& fake) {
            // A fake that was never handed out passes with 0 and 0. One that was kept gives
            // "trigger: refs 1, handed out 1", and one handed out twice is reported even when its
            // refs is back at 0.
            if (fake.refs != 0 || fake.handedOut > 1) {
                out.push_back(fake.Role() + ": refs " + std::to_string(fake.refs) + ", handed out " +
                              std::to_string(fake.handedOut));
            }
        };
        // The list is kept by hand, so a newly added part needs its own line here or its leaks go
        // unreported.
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

// The COM library as the task sees it, handing out the fake service.
class FakeComLibrary final : public IComLibrary {
public:
    FakeComLibrary() : parts(journal) {}

    HRESULT InitializeEx(LPVOID reserved, DWORD coInit) override
    {
        // The journal is called directly here, so the result key is the bare API name. A null
        // pointer and the flag 0 give "CoInitializeEx(null, 0)".
        return journal.Call("CoInitializeEx", Pointer(reserved) + ", " + std::to_string(coInit));
    }
    HRESULT InitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                               SOLE_AUTHENTICATION_SERVICE* authServices, void* reserved1, DWORD authnLevel,
                               DWORD impLevel, void* authList, DWORD capabilities, void* reserved3) override
    {
        // Arguments appear in parameter order. For the security descriptor and the other pointers
        // only null or not null is recorded, never the contents.
        return journal.Call("CoInitializeSecurity",
                            Pointer(securityDescriptor) + ", " + std::to_string(authServiceCount) + ", " +
                                Pointer(authServices) + ", " + Pointer(reserved1) + ", " + std::to_string(authnLevel) +
                                ", " + std::to_string(impLevel) + ", " + Pointer(authList) + ", " +
                                std::to_string(capabilities) + ", " + Pointer(reserved3));
    }
    HRESULT CreateInstance(REFCLSID classId, LPUNKNOWN outer, DWORD context, REFIID interfaceId,
                           LPVOID* object) override
    {
        // An unknown class or interface ID becomes "?" in the journal, and the fake service is
        // handed out all the same, so the event text is where a wrong ID shows.
        const std::string arguments = std::string(classId == CLSID_TaskScheduler ? "CLSID_TaskScheduler" : "?") + ", " +
                                      Pointer(outer) + ", " + std::to_string(context) + ", " +
                                      (interfaceId == IID_ITaskService ? "IID_ITaskService" : "?");
        return parts.service.HandOut(journal.Call("CoCreateInstance", arguments),
                                     reinterpret_cast<ITaskService**>(object));
    }
    // Written without parentheses and without a result to script. Its place in the events shows
    // whether the objects were released before COM was shut down.
    void Uninitialize() override { journal.events.push_back("CoUninitialize"); }

    // Must stay declared before parts: the fakes keep a reference to it, and this order builds it
    // first and destroys it last.
    Journal journal;
    FakeParts parts;

private:
    // Addresses change from run to run, so only their presence is recorded and the events can be
    // compared with fixed strings.
    static std::string Pointer(const void* p) { return p ? "pointer" : "null"; }
};

#undef UNUSED_PROPERTY
#undef UNUSED_METHOD

}  // namespace TaskSchedulerFakes
