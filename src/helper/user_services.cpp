#include "helper/user_services.h"

// No per-user service is part of this build: starting them is done at once.
extern "C" int InitToviAppUserServices(void) { return 0; }
