// The two spaces of negative results server functions return.
//
// Most routines answer "0 or a negative errno", where the errno numbers are
// those of the host's C runtime (Windows numbering: ENOSYS is 40 and
// EOPNOTSUPP 130 there, not Linux's values). Never use <cerrno>'s macros for
// these: on this build host they carry Linux's numbers.
//
// A few routines answer "0 or a negated Windows error" instead (for example
// -5 meaning ACCESS_DENIED); they build it with neg_win_error().
#pragma once

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// A failure that carries no errno (the routines return -1).
inline constexpr int kFailed = -1;

// errno values of the host's C runtime; functions return them negated.
inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kE2BIG = 7;
inline constexpr int kEBADF = 9;
inline constexpr int kEAGAIN = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEFAULT = 14;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEINVAL = 22;
inline constexpr int kENOSPC = 28;
inline constexpr int kEROFS = 30;
inline constexpr int kEPIPE = 32;
inline constexpr int kERANGE = 34;
inline constexpr int kENAMETOOLONG = 38;
inline constexpr int kENOSYS = 40;
inline constexpr int kENOTEMPTY = 41;
inline constexpr int kEILSEQ = 42;
inline constexpr int kEALREADY = 103;
inline constexpr int kEBADMSG = 104;
inline constexpr int kECANCELED = 105;
inline constexpr int kEINPROGRESS = 112;
inline constexpr int kENODATA = 120;
inline constexpr int kENOTSUP = 129;
inline constexpr int kEOPNOTSUPP = 130;
inline constexpr int kEOVERFLOW = 132;
inline constexpr int kEPROTO = 134;
inline constexpr int kETIMEDOUT = 138;

// The "0 or a negated Windows error" form of a Windows error number.
constexpr int neg_win_error(DWord error) { return -static_cast<int>(error); }

}  // namespace vorna::os
