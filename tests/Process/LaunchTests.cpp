// Launching a child under the service-stop event: the three forms of UtilProcess::LaunchProcess.
// The slow cases (the 10-second grace after the event) run their launches side by side on threads
// and live together at the end.

#include "Utilities/Environment/Environment.h"
#include "Utilities/Process/UtilProcess.h"

#include "ImportSwap.h"
#include "LogCapture.h"
#include "ProcessTestSupport.h"
#include "ScopedResource.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

using ProcessTest::FixtureCommand;
using ProcessTest::ScratchFolder;
using Vellumir::UniqueHandle;
using VellumirTest::ImportSwap;
using VellumirTest::LogCapture;

namespace {

// Preset for exit codes. No child in these tests ends with this value, so finding it afterwards
// means that the launch never wrote the code.
constexpr DWORD kUntouched = 0xC0FFEEu;
constexpr DWORD kEventQueryState = 0x0001;  // EVENT_QUERY_STATE, which this SDK's headers do not declare

// A folder of that name counts as well, since any attributes at all mean that the path exists.
bool FileExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Binary mode keeps the carriage returns that a child wrote. A file that cannot be opened gives an
// empty string, so a comparison with expected text fails instead of the helper.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// For two levels this gives: tree 2 "folder" 60000. The default of 60 seconds is far above the
// 10-second grace after the service-stop event, so the processes are still there when a launch
// comes to stop them.
std::string TreeArguments(const ScratchFolder& dir, int levels, int sleepMs = 60000)
{
    return "tree " + std::to_string(levels) + " \"" + dir.Path() + "\" " + std::to_string(sleepMs);
}

// Unnamed and manual-reset: once set it stays signalled, whoever has waited on it before.
UniqueHandle ManualEvent(BOOL initialState)
{
    return UniqueHandle(::CreateEventA(nullptr, TRUE, initialState, nullptr));
}

// The real service-stop event of this prefix, reset again on every way out of a test. The tests
// program holds the service_stop_event lock in ctest, so no other program's launch sees it set.
class ServiceStopEvent {
public:
    // The event may already exist, and CreateGlobalEvent then ignores the requested initial state.
    // The explicit reset is what makes sure that a test starts with the event unset.
    ServiceStopEvent() : _event(UtilEnvironment::CreateGlobalEvent(UtilProcess::ServiceStopEventName, TRUE, FALSE))
    {
        EXPECT_TRUE(_event) << ::GetLastError();
        if (_event) ::ResetEvent(_event.Get());
    }
    // Closing the handle alone would not clear the event while some other handle keeps it alive,
    // and the next launch would then find it set.
    ~ServiceStopEvent()
    {
        if (_event) ::ResetEvent(_event.Get());
    }
    // A failing ASSERT here returns from this method only. The test is marked as failed but goes
    // on to its next line.
    void Set() { ASSERT_TRUE(::SetEvent(_event.Get())); }

private:
    UniqueHandle _event;
};

// One launch run on its own thread, with the moment it returned.
struct TimedLaunch {
    // Receives the address of exitCode below, so the launch writes its result directly into this
    // object.
    std::function<bool(DWORD*)> launch;
    bool result = false;
    DWORD exitCode = kUntouched;
    ULONGLONG returnedAt = 0;
    std::thread thread;

    void Start()
    {
        // The thread works on this object through its address. The object must therefore stay in
        // place while the thread runs, and result, exitCode and returnedAt may be read only after
        // Join, which also orders their writes before the reads.
        thread = std::thread([this] {
            result = launch(&exitCode);
            returnedAt = ::GetTickCount64();
        });
    }
    void Join()
    {
        // Join runs twice in the usual case, first from the test and then from the destructor. The
        // second call, and one on a launch that was never started, finds nothing to join and
        // returns.
        if (!thread.joinable()) return;
        ProcessTest::Waiting waiting("a launch on its own thread to return");
        thread.join();
    }
    // A test that leaves early still waits for its launch (the fixture owners, declared later, have
    // stopped the child by then) instead of ending the program with a joinable thread.
    ~TimedLaunch() { Join(); }
};

// True while some process holds a handle of the service-stop event: a named event lives only as
// long as its handles do.
bool ServiceStopEventIsOpen()
{
    UniqueHandle event(::OpenEventA(SYNCHRONIZE, FALSE, UtilProcess::ServiceStopEventName));
    // Only ERROR_FILE_NOT_FOUND proves that the name is free. Any other failure, such as a refused
    // access, means that an object of that name exists, so it counts as open.
    return event || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The event's kind and state, read without waiting on it (a wait would reset an auto-reset event).
struct EventFacts {
    // Stays false when the query function is not found or reports an error; the two other fields
    // then say nothing about the event.
    bool read = false;
    bool manualReset = false;
    bool set = false;
};

EventFacts QueryEvent(HANDLE event)
{
    using NtQueryEventFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    // NtQueryEvent is looked up in ntdll.dll at run time, so the program needs no import library
    // for it. The handle passed in must carry the right to query the event's state, which
    // SYNCHRONIZE alone does not include.
    const auto query = reinterpret_cast<NtQueryEventFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryEvent")));
    struct {
        int type;  // 0: notification (manual reset), 1: synchronization (auto reset)
        LONG state;
    } basic = {-1, -1};
    EventFacts facts;
    // A status of 0 is success. Every other status returns the facts with read still false.
    if (!query || query(event, 0 /* EventBasicInformation */, &basic, sizeof(basic), nullptr) != 0) return facts;
    facts.read = true;
    facts.manualReset = basic.type == 0;
    facts.set = basic.state != 0;
    return facts;
}

// A copy of the fixture under a name of its own, so the test can find its process; removed again.
class FixtureCopy {
public:
    explicit FixtureCopy(const std::string& name) : _name(name), _path(ProcessTest::OwnFolder() + name)
    {
        // The last argument FALSE lets the copy overwrite a file of the same name that an
        // interrupted run left behind.
        _copied = ::CopyFileA(ProcessTest::FixturePath().c_str(), _path.c_str(), FALSE) != FALSE;
        EXPECT_TRUE(_copied) << _path << " error " << ::GetLastError();
    }
    // Windows refuses to delete the file of a running program, so the child made from this copy
    // must have ended before the owner goes out of scope.
    ~FixtureCopy() { ::DeleteFileA(_path.c_str()); }
    bool Copied() const { return _copied; }
    const std::string& Name() const { return _name; }
    // The path is quoted because the command line's first token names the program, and a folder
    // name with a blank would otherwise cut it short.
    std::string Command(const std::string& arguments) const { return "\"" + _path + "\" " + arguments; }

private:
    std::string _name, _path;
    bool _copied = false;
};

// What a launch handed CreateProcessA, seen at this program's import of it; the real call follows,
// so the child is made by the platform as usual. Under Wine no child has a console window, with the
// flag or without it (GetConsoleWindow gives null), so what CREATE_NO_WINDOW leaves out cannot be
// seen from the child: the flags are read here.
struct CreationCall {
    int count = 0;
    // The fields start with values that the test does not expect: true where it wants false, and
    // impossible flags and inheritance. A record that no call has filled in can therefore not
    // pass.
    bool applicationName = true;  // one was given
    std::string commandLine;
    bool securityAttributes = true;  // process or thread attributes were given
    BOOL inheritHandles = -1;
    DWORD flags = 0xFFFFFFFF;
    bool environment = true;  // one was given
    std::string currentDirectory = "<none>";
};

// The import table needs the address of a plain function, which has no object to write to, so the
// recorded call and the real address are static. Two watches at the same time would share them,
// and launches on several threads would write them without any lock; use one watch around one
// launch.
class CreationWatch {
public:
    CreationWatch() : _swap("kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(&Creating))
    {
        // Clears what an earlier watch recorded, so the count starts at 0 for each launch under
        // test.
        s_call = CreationCall{};
        // Must be set before the first launch under the watch, because Creating passes every call
        // on through this pointer.
        s_real = reinterpret_cast<CreateCall>(_swap.Real());
    }

    bool Installed() const { return _swap.Installed(); }
    static const CreationCall& Call() { return s_call; }

private:
    using CreateCall = decltype(&::CreateProcessA);

    static BOOL WINAPI Creating(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES process,
                                LPSECURITY_ATTRIBUTES thread, BOOL inheritHandles, DWORD flags, LPVOID environment,
                                LPCSTR currentDirectory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information)
    {
        // Everything is noted before the real call, so a creation that fails is counted and
        // recorded too.
        ++s_call.count;
        s_call.applicationName = application != nullptr;
        s_call.commandLine = commandLine != nullptr ? commandLine : "<none>";
        s_call.securityAttributes = process != nullptr || thread != nullptr;
        s_call.inheritHandles = inheritHandles;
        s_call.flags = flags;
        s_call.environment = environment != nullptr;
        s_call.currentDirectory = currentDirectory != nullptr ? currentDirectory : "<none>";
        // Nothing runs after the real call, so both its result and its last error reach the launch
        // as if the watch were not there.
        return s_real(application, commandLine, process, thread, inheritHandles, flags, environment, currentDirectory,
                      startup, information);
    }

    ImportSwap _swap;
    static inline CreationCall s_call;
    static inline CreateCall s_real = nullptr;
};

}  // namespace

// ---- A child that ends by itself ----

TEST(Launch, ChildsOwnExitCodeInEveryForm)
{
    ScratchFolder dir("owncode");
    LogCapture log;
    DWORD exitCode = kUntouched;
    // No time limit and no further handle: apart from the service-stop event, only the child's own
    // end can finish this wait.
    EXPECT_TRUE(UtilProcess::LaunchProcess(FixtureCommand("exit 42"), dir.Path(), &exitCode, INFINITE, nullptr, false));
    EXPECT_EQ(exitCode, 42u);

    // With a further handle that is never signalled the launch waits on three objects.
    UniqueHandle further = ManualEvent(FALSE);
    // The tree flag is set but must not matter, since it concerns only a child that has to be
    // stopped. This one ends by itself after 200 ms, and its own 43 comes back rather than 1460.
    EXPECT_TRUE(
        UtilProcess::LaunchProcess(FixtureCommand("sleep 200 43"), dir.Path(), &exitCode, 60000, further.Get(), true));
    EXPECT_EQ(exitCode, 43u);

    // Form 2: the check runs once, before the child has run.
    const std::string marker = dir.Path() + "\\form2.txt";
    int checks = 0;
    // Starts as true, so a check that never ran fails the test just like a child that ran too
    // early.
    bool markerAtCheck = true;
    EXPECT_TRUE(UtilProcess::LaunchProcess(
        FixtureCommand("marker \"" + marker + "\" 44"), dir.Path(),
        [&] {
            ++checks;
            markerAtCheck = FileExists(marker);
            return true;
        },
        &exitCode));
    EXPECT_EQ(exitCode, 44u);
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(markerAtCheck);
    // The counterpart of the check before it: the marker was missing during the check because the
    // child was held, not because the child never writes one.
    EXPECT_TRUE(FileExists(marker));
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

TEST(Launch, ChildRunsInTheWorkingDirectory)
{
    ScratchFolder dir("workdir");
    DWORD exitCode = kUntouched;
    // The marker's path is relative, so where the file appears shows which folder was the child's
    // current one.
    EXPECT_TRUE(UtilProcess::LaunchProcess(FixtureCommand("marker relative.txt 0"), dir.Path(), &exitCode, 60000,
                                           nullptr, false));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_TRUE(FileExists(dir.Path() + "\\relative.txt"));
}

TEST(Launch, Form3GivesTheChildTheCallersStandardHandles)
{
    ScratchFolder dir("stdio");
    const std::string inputPath = dir.Path() + "\\in.txt";
    const std::string outputPath = dir.Path() + "\\out.txt";
    {
        // The inner scope closes the stream, so the text is in the file before the read handle
        // below is opened.
        std::ofstream in(inputPath, std::ios::binary);
        in << "hello\r\n";
    }
    // TRUE marks both file handles as inheritable. Without it the child would receive handle
    // values that mean nothing in its own process.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Vellumir::UniqueFileHandle input(::CreateFileA(inputPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Vellumir::UniqueFileHandle output(::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(input && output);

    LogCapture log;
    DWORD exitCode = kUntouched;
    EXPECT_TRUE(UtilProcess::LaunchProcess(
        FixtureCommand("echo 45"), dir.Path(), [] { return true; }, &exitCode, output.Get(), 60000, input.Get()));
    EXPECT_EQ(exitCode, 45u);
    // The handles stay the caller's: still open and usable.
    DWORD written = 0;
    // The child's inherited handle shares its file position with this one, so the text lands
    // behind the child's output and does not overwrite it.
    EXPECT_TRUE(::WriteFile(output.Get(), "end\n", 4, &written, nullptr));
    output.Reset();
    input.Reset();
    const std::string text = ReadFile(outputPath);
    EXPECT_NE(text.find("out:hello"), std::string::npos) << text;
    EXPECT_NE(text.find("err:hello"), std::string::npos) << "standard error goes to the output handle too: " << text;
    EXPECT_NE(text.find("end"), std::string::npos) << text;
    EXPECT_TRUE(log.Records().empty()) << VellumirTest::Describe(log.Records());
}

// ---- Time-out and the further handle (form 1) ----

TEST(Launch, TimeOutZeroStopsTheChildWith1460)
{
    LogCapture log;
    const std::string command = FixtureCommand("sleep 60000 0");
    DWORD exitCode = kUntouched;
    // A limit of 0 ends the wait at once. The launch still returns true: the result tells that the
    // child was created and dealt with, while the exit code 1460 tells that it was stopped for
    // time.
    EXPECT_TRUE(UtilProcess::LaunchProcess(command, ".", &exitCode, 0, nullptr, false));
    EXPECT_EQ(exitCode, 1460u);
    const auto records = log.RecordsOf("UtilProcess::LaunchProcess");
    // Exactly one record is allowed, so a stop that also logged an error would fail here.
    ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(log.Records());
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].message, "Stop process success when process timeout, " + command);
}

TEST(Launch, SignalledFurtherHandleStopsTheChildLikeTheTimeOut)
{
    // Signalled before the launch begins. As the launch below has no time limit, the 1460 can only
    // come from this handle.
    UniqueHandle further = ManualEvent(TRUE);
    LogCapture log;
    const std::string command = FixtureCommand("sleep 60000 0");
    DWORD exitCode = kUntouched;
    EXPECT_TRUE(UtilProcess::LaunchProcess(command, ".", &exitCode, INFINITE, further.Get(), false));
    EXPECT_EQ(exitCode, 1460u);
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                        "Stop process success when process timeout, " + command))
        << VellumirTest::Describe(log.Records());
}

TEST(Launch, StoppingTheChildAloneOrItsWholeTree)
{
    for (bool killTree : {false, true}) {
        SCOPED_TRACE(killTree ? "tree flag" : "child alone");
        ScratchFolder dir(killTree ? "stoptree" : "stopchild");
        // Left unset until the whole tree is running; set any earlier, the child could be stopped
        // before it has started its own child.
        UniqueHandle further = ManualEvent(FALSE);
        LogCapture log;
        TimedLaunch launch;
        const std::string command = FixtureCommand(TreeArguments(dir, 2));
        launch.launch = [&](DWORD* code) {
            return UtilProcess::LaunchProcess(command, dir.Path(), code, INFINITE, further.Get(), killTree);
        };
        launch.Start();
        // The returned members hold open process handles. These keep the exit codes readable after
        // the processes have ended.
        auto members = ProcessTest::WaitForTree(dir.Path(), 2);
        ::SetEvent(further.Get());
        launch.Join();
        // Asserted only now, after the further handle was set and the launch joined, so an
        // incomplete tree does not leave the launch running.
        ASSERT_EQ(members.size(), 2u);
        EXPECT_TRUE(launch.result);
        EXPECT_EQ(launch.exitCode, 1460u);
        // The first member is the launched process itself, which is stopped with 1460 whether or
        // not the tree flag is set.
        EXPECT_EQ(ProcessTest::ExitCodeAfter(members[0].process.Get(), 10000), 1460u);
        if (killTree) {
            EXPECT_EQ(ProcessTest::ExitCodeAfter(members[1].process.Get(), 10000), 1460u);
            EXPECT_TRUE(log.RecordsOf("UtilProcess::LaunchProcess").empty())
                << "a tree stop writes no record of the launch's own";
        } else {
            EXPECT_TRUE(ProcessTest::IsRunning(members[1].process.Get())) << "the child's own child keeps running";
            EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                                "Stop process success when process timeout, " + command))
                << VellumirTest::Describe(log.Records());
        }
        // In the pass without the tree flag the second process is still asleep and has to be ended
        // here.
        ProcessTest::StopAll(members);
    }
}

// ---- The check (forms 2 and 3) ----

TEST(Launch, RefusedCheckTerminatesTheChildUnrun)
{
    ScratchFolder dir("refused");
    // A program name used nowhere else, so that looking it up in the process list finds this child
    // and no other fixture process.
    FixtureCopy program("VellumirRefusedChild.exe");
    ASSERT_TRUE(program.Copied());
    for (int form : {2, 3}) {
        SCOPED_TRACE("form " + std::to_string(form));
        const std::string marker = dir.Path() + "\\refused" + std::to_string(form) + ".txt";
        const std::string command = program.Command("marker \"" + marker + "\" 0");
        LogCapture log;
        DWORD exitCode = kUntouched;
        int checks = 0;
        std::vector<DWORD> found;
        ProcessTest::Started child;  // the suspended child, opened by the check; stopped should it stay
        auto refuse = [&] {
            ++checks;
            // Runs while the launch waits for the answer, so the child should be in the list
            // exactly once: created, but held.
            found = ProcessTest::IdsInSnapshotOrder(program.Name());
            if (found.size() == 1) {
                child.id = found[0];
                // The handle is opened while the child is still held. It keeps the process object
                // alive after the refusal, so the exit code can be read later and the id cannot
                // pass to another process meanwhile. The terminate right lets the test end a child
                // that the launch left behind.
                child.process.Reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                                  FALSE, child.id));
            }
            // Long enough for a child that was let run to write its marker.
            ::Sleep(3000);
            return false;
        };
        const bool result = form == 2 ? UtilProcess::LaunchProcess(command, dir.Path(), refuse, &exitCode)
                                      : UtilProcess::LaunchProcess(command, dir.Path(), refuse, &exitCode,
                                                                   ::GetStdHandle(STD_OUTPUT_HANDLE), 60000,
                                                                   ::GetStdHandle(STD_INPUT_HANDLE));
        EXPECT_FALSE(result);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
        // A refusal does write the exit code, unlike a failed creation, which leaves it as it was.
        EXPECT_EQ(exitCode, 1u);
        EXPECT_EQ(checks, 1);
        EXPECT_FALSE(FileExists(marker)) << "the child ran before or during its check";
        ASSERT_EQ(found.size(), 1u) << "the child was not there, once, while its check ran";
        ASSERT_TRUE(child.process) << ::GetLastError();
        EXPECT_EQ(ProcessTest::ExitCodeAfter(child.process.Get(), 5000), 1u) << "the refused child was not ended";
        const auto records = log.Records();
        // One record and no second one about stopping the child: the refusal is the only thing
        // reported.
        ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(records);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].function, "UtilProcess::LaunchProcess");
        EXPECT_EQ(records[0].message, "Functional check failed so terminating process, set ERROR_INVALID_FUNCTION");
    }
}

TEST(Launch, EmptyOrThrowingCheckPassesTheExceptionAndLeavesNoSuspendedChild)
{
    // A copy of the fixture with a name of its own, so the test can see that no process of it stays.
    const std::string name = "VellumirSuspendedOrphan.exe";
    const std::string copy = ProcessTest::OwnFolder() + name;
    ASSERT_TRUE(::CopyFileA(ProcessTest::FixturePath().c_str(), copy.c_str(), FALSE)) << ::GetLastError();
    const std::string command = "\"" + copy + "\" exit 0";
    DWORD exitCode = kUntouched;

    // An empty std::function throws only when it is called, and the launch calls its check after
    // the child has been created suspended. The exception therefore leaves the launch at a point
    // where a held child exists, which must be ended on the way out.
    EXPECT_THROW(UtilProcess::LaunchProcess(command, ".", std::function<bool()>(), &exitCode), std::bad_function_call);
    EXPECT_THROW(UtilProcess::LaunchProcess(command, ".", std::function<bool()>(), &exitCode, nullptr, 60000, nullptr),
                 std::bad_function_call);
    // The same path with an exception from inside the check. It must arrive with its own type,
    // neither swallowed nor turned into a refusal with a false result.
    EXPECT_THROW(UtilProcess::LaunchProcess(
                     command, ".", []() -> bool { throw std::runtime_error("check failed"); }, &exitCode),
                 std::runtime_error);
    // The exception leaves before any exit code is stored, in all three launches.
    EXPECT_EQ(exitCode, kUntouched);

    // Terminated processes leave the process list once their last handle is closed.
    DWORD left = 0;
    // Looks again every 50 ms, at most 200 times, so the process has about 10 seconds to vanish.
    // The loop ends at the first look that finds none.
    for (int i = 0; i < 200 && (left = UtilProcess::GetProcessId(name)) != 0; ++i) ::Sleep(50);
    EXPECT_EQ(left, 0u) << "a suspended child outlived the launch";
    // Clean-up for a failed test: at most ten leftover processes are ended and waited for, since
    // the copy cannot be deleted while one of them runs.
    for (int i = 0; i < 10 && (left = UtilProcess::GetProcessId(name)) != 0; ++i) {
        UniqueHandle orphan(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, left));
        if (orphan && ::TerminateProcess(orphan.Get(), 0)) ::WaitForSingleObject(orphan.Get(), 5000);
    }
    ::DeleteFileA(copy.c_str());
}

// ---- What the child is given ----

TEST(Launch, StartUpFieldsOfEachForm)
{
    ScratchFolder dir("startup");
    // Forms 1 and 2 must give their child the same start-up fields. Form 3, which hands over
    // standard handles, has a text of its own below.
    const std::string hidden = "flags=0x19 show=0 chars=10x10 fill=0 position=0,0 size=0x0";
    const std::string stdHandles = "flags=0x110 show=0 chars=0x0 fill=0 position=0,0 size=0x0";
    for (int form : {1, 2, 3}) {
        SCOPED_TRACE("form " + std::to_string(form));
        const std::string report = dir.Path() + "\\startup" + std::to_string(form) + ".txt";
        const std::string command = FixtureCommand("startup \"" + report + "\"");
        DWORD exitCode = kUntouched;
        bool result = false;
        if (form == 1) result = UtilProcess::LaunchProcess(command, dir.Path(), &exitCode, 60000, nullptr, false);
        if (form == 2)
            result = UtilProcess::LaunchProcess(
                command, dir.Path(), [] { return true; }, &exitCode);
        if (form == 3)
            result = UtilProcess::LaunchProcess(
                command, dir.Path(), [] { return true; }, &exitCode, nullptr, 60000, nullptr);
        EXPECT_TRUE(result);
        EXPECT_EQ(exitCode, 0u);
        // The whole report is compared, so one changed field or one additional character fails the
        // form. A child that wrote no report gives an empty text and fails as well.
        EXPECT_EQ(ReadFile(report), form == 3 ? stdHandles : hidden);
    }
}

TEST(Launch, CreationArgumentsOfEachForm)
{
    ScratchFolder dir("creation");
    const std::string command = FixtureCommand("exit 7");
    // What separates the forms at creation. Form 1 has no check, so its child may run at once;
    // forms 2 and 3 hold theirs suspended until the check has agreed. Only form 3 lets the child
    // inherit handles, which it needs to pass on the standard ones.
    struct Case {
        int form;
        BOOL inheritHandles;
        DWORD flags;
    } cases[] = {
        {1, FALSE, CREATE_NO_WINDOW},
        {2, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED},
        {3, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("form " + std::to_string(c.form));
        DWORD exitCode = kUntouched;
        bool result = false;
        CreationCall call;
        {
            // The inner scope limits the watch to this one launch.
            CreationWatch watch;
            // Without the swap the record would stay at its starting values and every check below
            // would fail with a misleading reason.
            ASSERT_TRUE(watch.Installed()) << "this program does not import CreateProcessA";
            if (c.form == 1) result = UtilProcess::LaunchProcess(command, dir.Path(), &exitCode, 60000, nullptr, false);
            if (c.form == 2)
                result = UtilProcess::LaunchProcess(
                    command, dir.Path(), [] { return true; }, &exitCode);
            if (c.form == 3)
                result = UtilProcess::LaunchProcess(
                    command, dir.Path(), [] { return true; }, &exitCode, nullptr, 60000, nullptr);
            call = CreationWatch::Call();
        }
        EXPECT_TRUE(result);
        EXPECT_EQ(exitCode, 7u) << "the real creation did not run the child";
        EXPECT_EQ(call.count, 1);
        EXPECT_EQ(call.flags, c.flags) << std::hex << "0x" << call.flags;
        EXPECT_EQ(call.inheritHandles, c.inheritHandles);
        EXPECT_FALSE(call.applicationName) << "the program is the command line's first token";
        // The command line has to arrive unchanged, with the quotes around the program path.
        EXPECT_EQ(call.commandLine, command);
        EXPECT_FALSE(call.securityAttributes);
        EXPECT_FALSE(call.environment) << "the child gets the caller's environment";
        EXPECT_EQ(call.currentDirectory, dir.Path());
    }
}

// ---- The launch's handle of the service-stop event ----

TEST(Launch, LaunchCreatesTheServiceStopEventManualResetWhenNoneExists)
{
    // If the event existed already, the launch would merely open it, and its kind would show what
    // someone else had created.
    ASSERT_FALSE(ServiceStopEventIsOpen()) << "a handle of the service-stop event is open before the launch";
    ScratchFolder dir("eventcreated");
    UniqueHandle further = ManualEvent(FALSE);
    const std::string command = FixtureCommand(TreeArguments(dir, 1));
    TimedLaunch launch;
    launch.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(command, dir.Path(), code, INFINITE, further.Get(), false);
    };
    launch.Start();
    auto members = ProcessTest::WaitForTree(dir.Path(), 1);
    UniqueHandle event;
    // Allows for the event showing up later than the child: up to 200 tries, 50 ms apart, make
    // about 10 seconds.
    for (int i = 0; i < 200 && !event; ++i) {
        // The query right is what QueryEvent needs. SYNCHRONIZE alone would open the event but not
        // let its kind be read.
        event.Reset(::OpenEventA(kEventQueryState | SYNCHRONIZE, FALSE, UtilProcess::ServiceStopEventName));
        if (!event) ::Sleep(50);
    }
    ASSERT_TRUE(event) << "the running launch holds no service-stop event";
    const EventFacts facts = QueryEvent(event.Get());
    ASSERT_TRUE(facts.read);
    EXPECT_TRUE(facts.manualReset) << "one setting must wake every launch";
    EXPECT_FALSE(facts.set);

    ::SetEvent(further.Get());
    launch.Join();
    EXPECT_TRUE(launch.result);
    EXPECT_EQ(launch.exitCode, 1460u);
    // The test's own handle keeps the event alive too, so it has to go before the check that no
    // handle is left.
    event.Reset();
    EXPECT_FALSE(ServiceStopEventIsOpen()) << "the launch kept its handle of the event";
}

TEST(Launch, NoHandleOfTheServiceStopEventOutlivesALaunch)
{
    // Needed for the checks in the loop to mean anything: a handle held elsewhere would look like
    // one that a launch forgot.
    ASSERT_FALSE(ServiceStopEventIsOpen()) << "a handle of the service-stop event is open before the launches";
    ScratchFolder dir("eventclosed");
    const std::string command = FixtureCommand("exit 5");
    const struct {
        const char* name;
        std::function<bool(DWORD*)> launch;
    } cases[] = {
        {"form 1",
         [&](DWORD* code) { return UtilProcess::LaunchProcess(command, dir.Path(), code, 60000, nullptr, false); }},
        {"form 1 with tree flag",
         [&](DWORD* code) { return UtilProcess::LaunchProcess(command, dir.Path(), code, 60000, nullptr, true); }},
        {"form 2",
         [&](DWORD* code) {
             return UtilProcess::LaunchProcess(
                 command, dir.Path(), [] { return true; }, code);
         }},
        {"form 2 refused",
         [&](DWORD* code) {
             // The result is negated because a refused launch returns false; in this way one
             // EXPECT_TRUE serves every row.
             return !UtilProcess::LaunchProcess(
                 command, dir.Path(), [] { return false; }, code);
         }},
        {"form 3",
         [&](DWORD* code) {
             return UtilProcess::LaunchProcess(
                 command, dir.Path(), [] { return true; }, code, nullptr, 60000, nullptr);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        DWORD exitCode = kUntouched;
        EXPECT_TRUE(row.launch(&exitCode));
        // Every row ends with a written code: 5 from a child that ran, 1 from the refused one.
        EXPECT_NE(exitCode, kUntouched);
        // Checked after each row, not once at the end, so the trace names the form that kept the
        // handle.
        EXPECT_FALSE(ServiceStopEventIsOpen()) << "the launch kept its handle of the event";
    }
}

// ---- Failures ----

TEST(Launch, MissingProgramIsOneRecordAndLeavesTheExitCodeAlone)
{
    const std::string command = "\"C:\\VellumirNoSuchFolder\\NoSuchProgram.exe\" 1 2";
    for (int form : {1, 2, 3}) {
        SCOPED_TRACE("form " + std::to_string(form));
        LogCapture log;
        DWORD exitCode = kUntouched;
        bool checked = false;
        auto check = [&] {
            checked = true;
            return true;
        };
        bool result = false;
        if (form == 1) result = UtilProcess::LaunchProcess(command, ".", &exitCode, 60000, nullptr, false);
        if (form == 2) result = UtilProcess::LaunchProcess(command, ".", check, &exitCode);
        if (form == 3) result = UtilProcess::LaunchProcess(command, ".", check, &exitCode, nullptr, 60000, nullptr);
        // Read directly after the launch, before the log and the checks can call anything that
        // replaces it. The record must name this same number, so the launch has to preserve the
        // error while it logs.
        const DWORD error = ::GetLastError();
        EXPECT_FALSE(result);
        EXPECT_NE(error, 0u);
        EXPECT_EQ(exitCode, kUntouched);
        // With no child created there is nothing to check, and the callback must not run.
        EXPECT_FALSE(checked);
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 1u) << VellumirTest::Describe(records);
        EXPECT_EQ(records[0].level, spdlog::level::err);
        EXPECT_EQ(records[0].function, "UtilProcess::LaunchProcess");
        EXPECT_EQ(records[0].message, "Create process failed, " + std::to_string(error));
    }
}

TEST(Launch, WithoutTheServiceStopEventTheLaunchStillWaitsForItsChildAndTimeOut)
{
    // Another object squatting on the event's name makes the event impossible to open. The launch
    // then waits on what it has instead of failing the wait at once and leaving the child unwatched.
    UniqueHandle squatter(::CreateMutexA(nullptr, FALSE, UtilProcess::ServiceStopEventName));
    if (!squatter || ::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_INVALID_HANDLE)
        GTEST_SKIP() << "the event's name is in use in this prefix";
    // Confirms the premise: the launch below cannot get the event either.
    ASSERT_EQ(UtilEnvironment::CreateGlobalEvent(UtilProcess::ServiceStopEventName, TRUE, FALSE), nullptr);

    DWORD exitCode = kUntouched;
    EXPECT_TRUE(UtilProcess::LaunchProcess(
        FixtureCommand("sleep 1500 6"), ".", [] { return true; }, &exitCode));
    EXPECT_EQ(exitCode, 6u) << "the child's own code, not 259 from a wait that failed at once";
    // The same situation in form 1 with a limit of 0: the missing event must not turn off the
    // time-out.
    EXPECT_TRUE(UtilProcess::LaunchProcess(FixtureCommand("sleep 60000 0"), ".", &exitCode, 0, nullptr, false));
    EXPECT_EQ(exitCode, 1460u) << "the time-out still stops the child";
}

// ---- Form 3 time-out (slow: the tree must be up before the time-out passes) ----

TEST(LaunchSlow, Form3TimeOutStopsTheWholeTreeWith1460)
{
    ScratchFolder dir("form3timeout");
    const std::string command = FixtureCommand(TreeArguments(dir, 2));
    LogCapture log;
    DWORD exitCode = kUntouched;
    // Six seconds leave the two processes ample time to start (a fraction of a second each).
    EXPECT_TRUE(UtilProcess::LaunchProcess(
        command, dir.Path(), [] { return true; }, &exitCode, nullptr, 6000, nullptr));
    EXPECT_EQ(exitCode, 1460u);
    auto members = ProcessTest::WaitForTree(dir.Path(), 2);
    ASSERT_EQ(members.size(), 2u);
    // Form 3 takes no tree flag, yet both levels must end with 1460: it stops the whole tree in
    // every case.
    for (auto& member : members)
        EXPECT_EQ(ProcessTest::ExitCodeAfter(member.process.Get(), 10000), 1460u) << "level " << member.level;
    // The wording differs from form 1, which writes "when process timeout" where form 3 writes
    // "when timeout". Each text has to be kept as it is.
    EXPECT_TRUE(
        log.Has(spdlog::level::info, "UtilProcess::LaunchProcess", "Stop process success when timeout, " + command))
        << VellumirTest::Describe(log.Records());
    ProcessTest::StopAll(members);
}

// ---- The service-stop event (slow: the 10-second grace) ----

TEST(LaunchSlow, EventSetDuringLaunchesWakesThemAll)
{
    // Declared before the launches, so it is destroyed after them: the event is reset only once
    // their threads have been joined.
    ServiceStopEvent stop;
    ScratchFolder a("during-a"), b("during-b"), c("during-c"), d("during-d");
    const std::string commandA = FixtureCommand(TreeArguments(a, 1));
    // Two levels for the launches that stop a whole tree, one level for those that stop the child
    // alone.
    const std::string commandB = FixtureCommand(TreeArguments(b, 2));
    const std::string commandC = FixtureCommand(TreeArguments(c, 1));
    const std::string commandD = FixtureCommand(TreeArguments(d, 2));
    LogCapture log;
    TimedLaunch form1, form1Tree, form2, form3;
    form1.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(commandA, a.Path(), code, INFINITE, nullptr, false);
    };
    form1Tree.launch = [&](DWORD* code) {
        // No time limit and no further handle in any of the four launches, so setting the
        // service-stop event is the only thing that makes them stop their children.
        return UtilProcess::LaunchProcess(commandB, b.Path(), code, INFINITE, nullptr, true);
    };
    form2.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(
            commandC, c.Path(), [] { return true; }, code);
    };
    form3.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(
            commandD, d.Path(), [] { return true; }, code, nullptr, INFINITE, nullptr);
    };
    for (TimedLaunch* launch : {&form1, &form1Tree, &form2, &form3}) launch->Start();
    auto membersA = ProcessTest::WaitForTree(a.Path(), 1);
    auto membersB = ProcessTest::WaitForTree(b.Path(), 2);
    auto membersC = ProcessTest::WaitForTree(c.Path(), 1);
    auto membersD = ProcessTest::WaitForTree(d.Path(), 2);
    // Taken before the event is set and after all trees are up. A measured time can thus include a
    // little more than the grace, but none of the start-up.
    const ULONGLONG setAt = ::GetTickCount64();
    stop.Set();
    for (TimedLaunch* launch : {&form1, &form1Tree, &form2, &form3}) launch->Join();

    for (TimedLaunch* launch : {&form1, &form1Tree, &form2, &form3}) EXPECT_TRUE(launch->result);
    // Forms 1 and 2 give the child its 10 seconds; form 3 stops the tree at once.
    EXPECT_GE(form1.returnedAt - setAt, 9900u);
    // GetTickCount64 advances in steps of some milliseconds, so a full 10-second wait can measure
    // slightly less; 9900 leaves room for that.
    EXPECT_GE(form1Tree.returnedAt - setAt, 9900u);
    EXPECT_GE(form2.returnedAt - setAt, 9900u);
    EXPECT_LT(form3.returnedAt - setAt, 9900u);

    // The child alone is stopped and its code read without a wait: 1, or 259 while it is still ending.
    EXPECT_TRUE(form1.exitCode == 1u || form1.exitCode == STILL_ACTIVE) << form1.exitCode;
    EXPECT_TRUE(form2.exitCode == 1u || form2.exitCode == STILL_ACTIVE) << form2.exitCode;
    // A tree stop must report exactly 1. The value 259 for a process still ending, which the stops
    // of a single child may give, is not accepted here.
    EXPECT_EQ(form1Tree.exitCode, 1u);
    EXPECT_EQ(form3.exitCode, 1u);
    // Whatever the launch itself reported, each process in the end has to carry the exit code 1,
    // at both levels where there are two.
    for (auto* members : {&membersA, &membersB, &membersC, &membersD}) {
        ASSERT_FALSE(members->empty());
        for (auto& member : *members)
            EXPECT_EQ(ProcessTest::ExitCodeAfter(member.process.Get(), 10000), 1u) << "level " << member.level;
    }

    for (const std::string* command : {&commandA, &commandC, &commandD})
        EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                            "Stop process success when service stopping, " + *command))
            << *command << VellumirTest::Describe(log.Records());
    for (const auto& record : log.RecordsOf("UtilProcess::LaunchProcess"))
        EXPECT_EQ(record.message.find(commandB), std::string::npos) << record.message;
    // Four launches but three records: the launch with the tree flag writes none of its own, which
    // the loop above checks by its command line.
    EXPECT_EQ(log.RecordsOf("UtilProcess::LaunchProcess").size(), 3u) << VellumirTest::Describe(log.Records());
    for (auto* members : {&membersA, &membersB, &membersC, &membersD}) ProcessTest::StopAll(*members);
}

TEST(LaunchSlow, EventAlreadySetWhenTheLaunchStarts)
{
    ServiceStopEvent stop;
    // Set before any launch exists, so each one finds the event signalled at its very first wait.
    stop.Set();
    ScratchFolder c("before-c"), d("before-d");
    // Sleeps for 3 of the 10 seconds of grace, so it ends by itself before the launch would stop
    // it.
    const std::string commandA = FixtureCommand("sleep 3000 7");
    const std::string commandC = FixtureCommand(TreeArguments(c, 1));
    const std::string commandD = FixtureCommand(TreeArguments(d, 1));
    LogCapture log;
    TimedLaunch endsInGrace, form2, form3;
    endsInGrace.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(commandA, ".", code, INFINITE, nullptr, false);
    };
    form2.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(
            commandC, c.Path(), [] { return true; }, code);
    };
    form3.launch = [&](DWORD* code) {
        return UtilProcess::LaunchProcess(
            commandD, d.Path(), [] { return true; }, code, nullptr, INFINITE, nullptr);
    };
    // Taken before the threads start, so it covers the whole of each launch, including the
    // creation of the child.
    const ULONGLONG startedAt = ::GetTickCount64();
    // Started side by side, so the test takes about one grace period and not the sum of the
    // launches.
    for (TimedLaunch* launch : {&endsInGrace, &form2, &form3}) launch->Start();
    for (TimedLaunch* launch : {&endsInGrace, &form2, &form3}) launch->Join();
    // Looked up for form 2 only, whose child has the whole grace to start up. Form 3 stops its
    // child at once, possibly before it has got far enough to be found.
    auto membersC = ProcessTest::WaitForTree(c.Path(), 1);

    // A child that ends within its grace keeps its own exit code and nothing is stopped.
    EXPECT_TRUE(endsInGrace.result);
    EXPECT_EQ(endsInGrace.exitCode, 7u);
    for (const auto& record : log.RecordsOf("UtilProcess::LaunchProcess"))
        EXPECT_EQ(record.message.find(commandA), std::string::npos) << record.message;

    EXPECT_TRUE(form2.result);
    // An event that was set beforehand does not shorten the grace: form 2 still gives its child
    // the full 10 seconds.
    EXPECT_GE(form2.returnedAt - startedAt, 9900u);
    EXPECT_TRUE(form2.exitCode == 1u || form2.exitCode == STILL_ACTIVE) << form2.exitCode;
    ASSERT_EQ(membersC.size(), 1u);
    EXPECT_EQ(ProcessTest::ExitCodeAfter(membersC[0].process.Get(), 10000), 1u);
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                        "Stop process success when service stopping, " + commandC))
        << VellumirTest::Describe(log.Records());

    EXPECT_TRUE(form3.result);
    // Form 3 gives no grace in this case either, so it returns long before form 2.
    EXPECT_LT(form3.returnedAt - startedAt, 9900u);
    EXPECT_EQ(form3.exitCode, 1u);
    EXPECT_TRUE(log.Has(spdlog::level::info, "UtilProcess::LaunchProcess",
                        "Stop process success when service stopping, " + commandD))
        << VellumirTest::Describe(log.Records());
    // One record each for forms 2 and 3. The child that ended within its grace adds none, because
    // nothing had to be stopped.
    EXPECT_EQ(log.RecordsOf("UtilProcess::LaunchProcess").size(), 2u) << VellumirTest::Describe(log.Records());
    ProcessTest::StopAll(membersC);
}
