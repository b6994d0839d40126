#pragma once
// The one export of Halcy_User_Services, the library of the suite's per-user
// services.

#if defined(_WIN32)
#if defined(HALCY_USER_SERVICES_BUILD)
#define HALCY_USER_SERVICES_API __declspec(dllexport)
#else
#define HALCY_USER_SERVICES_API __declspec(dllimport)
#endif
#else
#define HALCY_USER_SERVICES_API __attribute__((visibility("default")))
#endif

extern "C" {

// Starts the per-user services; 0 when they run. Called once, with no
// arguments, before the caller idles.
HALCY_USER_SERVICES_API int InitToviAppUserServices(void);
}
