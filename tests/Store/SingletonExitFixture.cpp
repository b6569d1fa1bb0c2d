// Fixture for the exit order of the singleton support: main makes an instance and returns; the
// instance's destructor, run among the exit-time destructors, reports whether the global locker is
// still a live CSingletonLocker and still locks.

#include "library/support/Singleton.h"

#include <windows.h>

#include <cstring>
#include <typeinfo>

namespace {

void Say(const char* text)
{
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

class ExitProbe : public CSingletonHolder<ExitProbe> {
public:
    ~ExitProbe() override
    {
        // Read through a pointer the compiler cannot see through, so the dynamic type is really
        // looked up: a destroyed locker shows as its CNonCopyable base. (An optimising build may
        // drop the destructor's vtable stores, so only the unoptimised build sees that case.)
        CNonCopyable* volatile locker = &g_SingletonLocker;
        const bool alive = typeid(*locker) == typeid(CSingletonLocker);
        CAutoSingletonLocker guard(&g_SingletonLocker);
        Say(alive ? "instance destroyed, locker alive, lock taken\n" : "instance destroyed after the locker\n");
    }
};

}  // namespace

int main()
{
    if (CSingletonHolder<ExitProbe>::GetInstance() == nullptr) return 1;
    Say("main returns\n");
    return 0;
}
