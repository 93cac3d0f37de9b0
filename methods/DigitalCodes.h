/*
 * Gives names to the numbers that mark packets and their parameters, so that building, digest and
 * parsing code agree on them. Both kinds travel as 16-bit big-endian values but are numbered
 * separately: 1 is a protocol request in the header and the protocol number in a parameter.
 */
#ifndef TOVRA_METHODS_DIGITALCODES_H
#define TOVRA_METHODS_DIGITALCODES_H

// The codes of the Digital wire format, in one place for the dialogue, the
// negotiation and the keep-alive.
namespace digital_wire {

// Packet types.
constexpr short kProtocolRequest = 1;
constexpr short kProtocolResponse = 2;
constexpr short kLoginRequest = 3;
constexpr short kLoginAuthenticate = 4;
constexpr short kLoginResponse = 5;
constexpr short kLogoutRequest = 6;
constexpr short kLogoutAuthenticate = 7;
constexpr short kLogoutResponse = 8;
constexpr short kAuthenticateResponse = 9;
constexpr short kKeepAliveRequest = 11;
// Goes into the reply's digest as well as its header, so both must use the same value.
constexpr short kKeepAliveReply = 12;

// Parameter types.
constexpr short kParamProtocolNum = 1;
constexpr short kParamClientVersion = 3;
constexpr short kParamOSName = 4;
constexpr short kParamOSVersion = 5;
constexpr short kParamWord = 6;
constexpr short kParamUsername = 7;
constexpr short kParamLocalPort = 8;
constexpr short kParamStatus = 10;
constexpr short kParamDigest = 11;
constexpr short kParamNonce = 12;
constexpr short kParamSequence = 13;
constexpr short kParamHashMethod = 14;
constexpr short kParamLoginPort = 15;
constexpr short kParamLogoutPort = 16;
constexpr short kParamStatusPort = 17;
// The keep-alive reply carries its digest under this type, not under kParamDigest.
constexpr short kParamKeepAliveDigest = 19;
constexpr short kParamTimeStamp = 21;
constexpr short kParamLoginName = 24;

}  // namespace digital_wire

#endif
