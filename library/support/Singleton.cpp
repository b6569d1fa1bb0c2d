/*
 * Defines the one lock under which CSingletonHolder instances are first built.
 */
#include "library/support/Singleton.h"

CSingletonLocker g_SingletonLocker;
