#pragma once

#include <memory>

#include "service/hc_service.h"

namespace halcy {

// The production parts: the device registry with every built driver, the
// request handler, the pipe server on DefaultPipeEndpoint() and the hot-plug
// watcher.
std::unique_ptr<ServiceParts> MakeKeyboardServiceParts(const ServicePartsContext& context);

}  // namespace halcy
