// The service-monitor task. Wine 8's Task Scheduler does not implement several methods the task
// needs (the principal's put_LogonType, put_RunLevel and put_GroupId, ITaskSettings::get_IdleSettings,
// and creating a time trigger all answer E_NOTIMPL), so every step is exercised against fake Task
// Scheduler objects handed out through the COM library seam, which also records CoInitializeEx,
// CoInitializeSecurity and CoUninitialize. The real functions then run once against Wine's own Task
// Scheduler at the end of this file.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Environment/MonitorTaskSeam.h"

#include "TaskSchedulerFakes.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <comdef.h>
#include <taskschd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using TaskSchedulerFakes::FakeComLibrary;
using TaskSchedulerFakes::Narrow;
using VellumirTest::Describe;
using VellumirTest::LogCapture;

namespace {

// These are the function names the log records are expected to carry.
// ComOpeningIsBalancedInBothOperations also compares them by address to choose the operation to
// run, so its loop has to use these arrays and not literals with the same text.
const char kCreate[] = "UtilEnvironment::CreateMonitorProcedure";
const char kDelete[] = "UtilEnvironment::DeleteMonitorProcedure";

std::wstring SystemWindowsFolder()
{
    wchar_t folder[MAX_PATH] = {};
    // The returned length leaves out the terminating NUL, so it serves directly as the string
    // length below. A failed call returns 0 and gives an empty folder.
    const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length);
}

std::string ExpectedPath()
{
    // The journal is compared character by character, so the capitals matter: a Windows folder of
    // C:\windows must give C:\windows\SYSTEM32\SC.EXE here.
    const std::wstring path = SystemWindowsFolder() + L"\\SYSTEM32\\SC.EXE";
    return Narrow(path.c_str(), path.size());
}

// Registration and deletion both open with these five events. Other tests rely on the positions:
// entries 0 and 1 are the two COM initialisation calls, and index 5 of a journal is the first
// event after the opening.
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
    // Only the task name, the interval and the machine's own Windows folder vary in this list. The
    // tests for failing steps cut it short with UpTo, so a change in the order of calls or
    // releases here changes what they expect as well.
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
        "ITaskFolder::RegisterTaskDefinition(" + name + ", the definition, 6, VT_EMPTY, VT_EMPTY, 3, VT_BSTR '')",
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
    // One indented event per line, so that a failed comparison prints a journal that can be read
    // from top to bottom.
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
        // The search at position 0 is a prefix test, and the added bracket keeps a method name
        // from matching a longer one that starts the same way. The failing call itself is
        // journalled, so it is copied before the loop stops. For CoCreateInstance the first three
        // events are kept and the tail follows. A method that never occurs leaves the whole list
        // in place.
        if (e.rfind(method + "(", 0) == 0) break;
    }
    // The tail holds the clean-up expected after the failure, which differs from the releases of a
    // successful run.
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(MonitorTask, RegistrationMakesEveryCallAndReleaseInOrder)
{
    FakeComLibrary com;
    LogCapture log;
    // The interval of 5 minutes must come out as PT5M in the repetition pattern. The idle wait is
    // also PT5M, but it stays so for other intervals, as the next test shows.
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
    // The largest value catches signed formatting, which would turn 4294967295 into PT-1M. 60 must
    // stay PT60M and not become an hour, and 0 is still written out, not refused.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "PT0M"}, {1, "PT1M"}, {60, "PT60M"}, {4294967295u, "PT4294967295M"}};
    for (const auto& [minutes, text] : cases) {
        FakeComLibrary com;
        EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", minutes));
        EXPECT_EQ(com.journal.events, SuccessfulRegistration("Monitor", text)) << Lines(com.journal.events);
    }
}

TEST(MonitorTask, TaskNameEndsAtItsFirstNul)
{
    FakeComLibrary com;
    // The explicit length of 8 (three letters, the NUL, four letters) is what carries the NUL into
    // the string. Without it the constructor would stop at the NUL by itself, and the test would
    // pass just the name "Mon".
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, std::wstring(L"Mon\0itor", 8), 5));
    EXPECT_EQ(com.journal.events, SuccessfulRegistration("Mon", "PT5M")) << Lines(com.journal.events);

    FakeComLibrary deletion;
    EXPECT_TRUE(UtilEnvironment::detail::DeleteMonitorProcedure(deletion, std::wstring(L"Mon\0itor", 8)));
    // The five opening events fill indexes 0 to 4, so index 5 is the deletion.
    EXPECT_EQ(deletion.journal.events[5], "ITaskFolder::DeleteTask(Mon, 0)");
}

// Saves and restores WINDIR in both the process environment and the C runtime's copy.
class WindirOverride {
public:
    explicit WindirOverride(const wchar_t* value)
    {
        // The text is copied before anything is set, because the pointer belongs to the C
        // runtime's environment and may not survive the change below.
        if (const wchar_t* old = _wgetenv(L"WINDIR")) _old = old;
        ::SetEnvironmentVariableW(L"WINDIR", value);
        // SetEnvironmentVariableW leaves the C runtime's copy alone, so this second call is needed
        // for code that reads WINDIR through _wgetenv to see the new value too.
        _wputenv_s(L"WINDIR", value);
    }
    ~WindirOverride()
    {
        ::SetEnvironmentVariableW(L"WINDIR", _old.empty() ? nullptr : _old.c_str());
        // An empty value makes _wputenv_s remove the variable, just as the null pointer does in
        // the call above. WINDIR is therefore absent again if it was absent before.
        _wputenv_s(L"WINDIR", _old.c_str());
    }

private:
    // Empty when WINDIR was not set at construction; an empty and a missing variable are treated
    // alike on restoring.
    std::wstring _old;
};

TEST(MonitorTask, ProgramPathComesFromTheSystemsWindowsFolderNotWindir)
{
    // The task runs elevated: whoever sets WINDIR for the registering process must not pick its program.
    WindirOverride windir(L"C:\\Users\\Public\\Elsewhere\\");
    FakeComLibrary com;
    EXPECT_TRUE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5));
    // The expected path is built while the override is in force. That is sound because
    // GetSystemWindowsDirectoryW does not take its answer from WINDIR.
    const std::string expected = "IExecAction::put_Path(" + ExpectedPath() + ")";
    EXPECT_NE(std::find(com.journal.events.begin(), com.journal.events.end(), expected), com.journal.events.end())
        << Lines(com.journal.events);
    wchar_t systemFolder[MAX_PATH] = {};  // the system's own sc.exe, found apart from ExpectedPath()
    const UINT systemLength = ::GetSystemDirectoryW(systemFolder, MAX_PATH);
    const std::string systemProgram = Narrow(systemFolder, systemLength) + "\\SC.EXE";
    // Case is ignored because the two routes spell the folder differently, for example
    // C:\windows\SYSTEM32\SC.EXE against C:\windows\system32\SC.EXE. This ties ExpectedPath() to
    // the real system folder, so the test does not merely compare one construction of the path
    // with the same construction.
    EXPECT_EQ(_stricmp(ExpectedPath().c_str(), systemProgram.c_str()), 0) << ExpectedPath() << " / " << systemProgram;
    // The whole journal is searched, not just put_Path, so the overridden folder may not turn up
    // in the arguments or in another call either.
    for (const std::string& e : com.journal.events) EXPECT_EQ(e.find("Elsewhere"), std::string::npos) << e;
}

// What is left to clean up once the definition exists: the service has already been released right
// after NewTask, so the folder and the definition remain. An object in use when a step fails is
// released ahead of these.
const std::vector<std::string> kCommonEnd = {"release root folder", "release definition", "CoUninitialize"};

// The first list is taken by value, so the shared constants passed in, such as kOpening, stay
// unchanged.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(MonitorTask, EachFailingRegistrationStepRecordsReleasesAndKeepsTheOldTask)
{
    // Each case fails one step with E_OUTOFMEMORY. The messages print the result as signed
    // hexadecimal: 0x8007000E is negative as a 32-bit number, and its magnitude is 0x100000000 -
    // 0x8007000E = 0x7FF8FFF2, hence -7ff8fff2. Steps whose failure is tolerated are in the next
    // test, and the two COM initialisation calls in the one after it.
    struct Case {
        const char* method;
        const char* message;
        std::vector<std::string> tail;  // the events after the failing call
    } cases[] = {
        {"CoCreateInstance", "Create an instance of ITaskService failed, -7ff8fff2", {"CoUninitialize"}},
        {"ITaskService::Connect", "ITaskService::Connect failed: -7ff8fff2", {"release service", "CoUninitialize"}},
        {"ITaskService::GetFolder", "Cannot get Root folder pointer: -7ff8fff2", {"release service", "CoUninitialize"}},
        {"ITaskService::NewTask",
         "CoCreate an instance of the TaskService class failed, -7ff8fff2",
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
    // One list serves all the cases, so its name and interval have to match the arguments of the
    // call in the loop.
    const auto success = SuccessfulRegistration("Monitor", "PT5M");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        FakeComLibrary com;
        // The key is the method name without arguments, the same text UpTo looks for in front of
        // the bracket. It has to be set before the call under test.
        com.journal.results[c.method] = E_OUTOFMEMORY;
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::detail::CreateMonitorProcedure(com, L"Monitor", 5));
        // The comparison covers both halves of a failure: nothing further is attempted after the
        // failing call, and what was obtained before it is released in the expected order.
        EXPECT_EQ(com.journal.events, UpTo(success, c.method, c.tail)) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        // get_Principal and put_GroupId share one message, so the record alone does not tell those
        // two failures apart; the journal comparison above does.
        EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, c.message)) << Describe(log.Records());
        // RegisterTaskDefinition is left out because it comes after DeleteTask in the sequence, so
        // its journal rightly contains the deletion. The steps before it must fail with the old
        // task untouched. The full comparison above already implies this, but the separate check
        // names the broken rule in its message.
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
    // Three kinds of result let the registration go on: failures that leave no record, the trigger
    // id's failure, which is recorded as an error, and S_FALSE, which is 1 and so counts as
    // success. A missing old task is silent here, while DeleteMonitorProcedure reports the same
    // result as an error.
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
        // The full list is expected even with a failing step, so a tolerated failure must not skip
        // any later call or release.
        EXPECT_EQ(com.journal.events, SuccessfulRegistration("Monitor", "PT5M")) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        // The success record is there in each case; a case with a message adds its error record,
        // which makes two.
        EXPECT_EQ(log.Records().size(), c.message ? 2u : 1u) << Describe(log.Records());
        if (c.message) {
            EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, c.message)) << Describe(log.Records());
        }
        EXPECT_TRUE(log.Has(spdlog::level::info, kCreate, "Success! Task successfully registered. "));
    }
}

TEST(MonitorTask, ComOpeningIsBalancedInBothOperations)
{
    // CoUninitialize must pair with a successful CoInitializeEx. When CoInitializeEx itself fails,
    // the journal ends after that one call. When CoInitializeSecurity fails, COM is already
    // initialised and has to be closed once. The printed codes follow from the results as before:
    // RPC_E_CHANGED_MODE is 0x80010106, which gives -7ffefefa.
    struct Case {
        const char* method;
        HRESULT result;
        const char* message;  // nullptr: the opening succeeds
        std::vector<std::string> events;
    } cases[] = {
        {"CoInitializeEx", RPC_E_CHANGED_MODE, "CoInitializeEx failed: -7ffefefa", {kOpening[0]}},
        {"CoInitializeEx", E_OUTOFMEMORY, "CoInitializeEx failed: -7ff8fff2", {kOpening[0]}},
        {"CoInitializeSecurity",
         RPC_E_TOO_LATE,
         "CoInitializeSecurity failed: -7ffefee7",
         {kOpening[0], kOpening[1], "CoUninitialize"}},
        {"CoInitializeSecurity",
         E_ACCESSDENIED,
         "CoInitializeSecurity failed: -7ff8fffb",
         {kOpening[0], kOpening[1], "CoUninitialize"}},
    };
    for (const char* function : {kCreate, kDelete}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(function) + " " + c.method);
            FakeComLibrary com;
            com.journal.results[c.method] = c.result;
            LogCapture log;
            // This compares addresses, not text. It works because the loop variable holds the
            // address of kCreate or kDelete itself.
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
    // Just the number of closing calls is checked here; the full order of a deletion is left to
    // the next test.
    EXPECT_EQ(std::count(deletion.journal.events.begin(), deletion.journal.events.end(), "CoUninitialize"), 1);
}

TEST(MonitorTask, DeletionReleasesTheServiceThenTheFolder)
{
    // Unlike registration, which lets the service go right after NewTask, deletion holds it until
    // DeleteTask has returned.
    const std::vector<std::string> expected = Then(
        kOpening, {"ITaskFolder::DeleteTask(Monitor, 0)", "release service", "release root folder", "CoUninitialize"});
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
        // A failed deletion must release just what a successful one does, so the same list is
        // expected. The difference lies in the return value and the error record:
        // ERROR_FILE_NOT_FOUND as an HRESULT is 0x80070002, printed as -7ff8fffe.
        com.journal.results["ITaskFolder::DeleteTask"] = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::detail::DeleteMonitorProcedure(com, L"Monitor"));
        EXPECT_EQ(com.journal.events, expected) << Lines(com.journal.events);
        EXPECT_TRUE(com.parts.Unbalanced().empty()) << Lines(com.parts.Unbalanced());
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kDelete, "Delete task failed, -7ff8fffe"));
    }
    // No root folder is released in these cases, because the failing step comes before one has
    // been handed out or is the very call that should supply it.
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
        // The message text is not compared for these failures. What matters here is that the
        // shared opening steps are recorded under the deleting function's name.
        EXPECT_EQ(log.Records()[0].function, kDelete);
    }
}

// ---- against Wine's own Task Scheduler ----

const wchar_t kRealTask[] = L"VellumirRegistryTestsMonitor";

// Registers (or, with no XML, deletes) a task directly, and reports whether the task exists after.
bool RealTaskExists(const wchar_t* registerXml = nullptr, bool remove = false)
{
    // The result is kept because CoUninitialize may only follow a success. S_FALSE counts as one,
    // while a thread already initialised in another mode gives a failure that must not be
    // balanced.
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Stays false if the scheduler cannot be created, connected or asked for its root folder, so a
    // caller sees that the same way as a missing task.
    bool exists = false;
    {
        ITaskService* service = nullptr;
        if (SUCCEEDED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                         reinterpret_cast<void**>(&service)))) {
            // Empty variants make Connect use the local machine and the calling user. The same
            // variant later fills the optional arguments of RegisterTask.
            VARIANT empty;
            ::VariantInit(&empty);
            ITaskFolder* root = nullptr;
            if (SUCCEEDED(service->Connect(empty, empty, empty, empty)) &&
                SUCCEEDED(service->GetFolder(_bstr_t(L"\\"), &root))) {
                // Deletion depends on this flag alone and comes before any registration. Its
                // result is ignored, since the task may well not exist. With both arguments left
                // at their defaults the function just looks.
                if (remove) root->DeleteTask(_bstr_t(kRealTask), 0);
                if (registerXml) {
                    IRegisteredTask* registered = nullptr;
                    // EXPECT_EQ is used because the ASSERT macros return without a value and so
                    // cannot stand in a function that returns bool. It also lets the releases
                    // below run after a failure.
                    EXPECT_EQ(root->RegisterTask(_bstr_t(kRealTask), _bstr_t(registerXml), TASK_CREATE_OR_UPDATE, empty,
                                                 empty, TASK_LOGON_NONE, empty, &registered),
                              S_OK);
                    if (registered) registered->Release();
                }
                IRegisteredTask* task = nullptr;
                // Existence is judged by whether GetTask succeeds. The pointer it hands out is a
                // reference of its own and is released at once.
                exists = SUCCEEDED(root->GetTask(_bstr_t(kRealTask), &task));
                if (task) task->Release();
                root->Release();
            }
            service->Release();
        }
    }
    // By this point the interface pointers obtained above have been released, as they must be
    // before COM is closed on the thread.
    if (SUCCEEDED(init)) ::CoUninitialize();
    return exists;
}

TEST(MonitorTaskOnWine, RealSchedulerDeletesAndKeepsTheOldTaskWhenItCannotBuildTheNewOne)
{
    // The result is of no interest; the call makes sure that the first deletion below finds no
    // task.
    RealTaskExists(nullptr, true);  // a task left by an interrupted run
    {
        LogCapture log;
        // With no task present the real scheduler must give the same code as the fake: 0x80070002,
        // printed as -7ff8fffe.
        EXPECT_FALSE(UtilEnvironment::DeleteMonitorProcedure(kRealTask));
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kDelete, "Delete task failed, -7ff8fffe")) << Describe(log.Records());
    }

    // An existing task of the same name, as an earlier registration would have left it.
    const wchar_t xml[] =
        L"<?xml version=\"1.0\"?><Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<Actions><Exec><Command>C:\\windows\\system32\\sc.exe</Command></Exec></Actions></Task>";
    // An ASSERT, because the later check that the old task survived means nothing unless the task
    // was there to begin with.
    ASSERT_TRUE(RealTaskExists(xml));
    {
        // Wine's principal answers E_NOTIMPL (-7fffbfff) to put_GroupId, so the new definition cannot
        // be built; the old task must still be there afterwards.
        LogCapture log;
        EXPECT_FALSE(UtilEnvironment::CreateMonitorProcedure(kRealTask, 5));
        // One record is expected although Wine also refuses put_LogonType and put_RunLevel, which
        // come before put_GroupId: failures of those two are passed over without a record.
        ASSERT_EQ(log.Records().size(), 1u) << Describe(log.Records());
        EXPECT_TRUE(log.Has(spdlog::level::err, kCreate, "Cannot get principal pointer, -7fffbfff"))
            << Describe(log.Records());
        // The failure comes well before the DeleteTask step, which is why the task registered
        // above is still found.
        EXPECT_TRUE(RealTaskExists());
    }
    {
        LogCapture log;
        // This checks a successful deletion and also leaves the scheduler without the test's task
        // for the next run.
        EXPECT_TRUE(UtilEnvironment::DeleteMonitorProcedure(kRealTask));
        EXPECT_TRUE(log.Records().empty()) << Describe(log.Records());
        EXPECT_FALSE(RealTaskExists());
    }
}

}  // namespace
