#pragma once

#include <QString>
#include <QUuid>

// The identities of the gateway control's type library and class, as containers know them.
namespace smsf {

inline const QUuid LIBID_smsf{0x9C4E2A11, 0x5B7D, 0x4F3A, 0x8E, 0x61, 0x2D, 0x9B, 0x0C, 0x7F, 0x4A, 0x35};
inline const QUuid IID_IKvDelCt{0x9C4E2A12, 0x5B7D, 0x4F3A, 0x8E, 0x61, 0x2D, 0x9B, 0x0C, 0x7F, 0x4A, 0x35};
inline const QUuid DIID_IKvDelCtlEvents{0x9C4E2A14, 0x5B7D, 0x4F3A, 0x8E, 0x61, 0x2D,
                                        0x9B,       0x0C,   0x7F,   0x4A, 0x35};
inline const QUuid CLSID_TSMS{0x9C4E2A16, 0x5B7D, 0x4F3A, 0x8E, 0x61, 0x2D, 0x9B, 0x0C, 0x7F, 0x4A, 0x35};

inline const QString progId = QStringLiteral("smsf.TSMS");
inline constexpr int libraryMajor = 1;
inline constexpr int libraryMinor = 0;
// OLEMISC_SIMPLEFRAME | OLEMISC_ACTSLIKELABEL, and what the form framework adds to them.
inline constexpr unsigned miscStatus = 0x12000u | 0x20191u;
inline const QString threadingModel = QStringLiteral("Apartment");

} // namespace smsf
