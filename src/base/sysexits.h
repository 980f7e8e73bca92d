// The exit statuses of sysexits(3), as the callers of sendmail read them.
#pragma once

namespace sysexits {
inline constexpr int kUsage = 64, kDataErr = 65, kNoInput = 66, kNoUser = 67, kNoHost = 68, kUnavailable = 69, kIoErr = 74,
                     kTempFail = 75, kProtocol = 76, kNoPerm = 77, kConfig = 78;
}
