// The camera (WIA over libgphoto2) and camera-folder back ends of the acquisition front end,
// built in beside TWAIN.
#pragma once

#include <memory>

#include "acquire/iexAcquire.h"

namespace quirelle {

std::unique_ptr<AcquireBackEnd> MakeWiaBackEnd(TIEAcquireParams& owner);
std::unique_ptr<AcquireBackEnd> MakeCameraFolderBackEnd(TIEAcquireParams& owner);

}  // namespace quirelle
