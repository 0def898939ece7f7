// The few Core Foundation and Security framework declarations the macOS trust evaluation uses.
//
// The cross build has no Apple SDK, so they are declared here by hand and linked through text stubs
// (cmake/macos/frameworks). Each must match Apple's documented C signature exactly, quoted beside it;
// nothing else checks them in the cross build. Where the SDK is present (a build on a Mac) its headers
// are used instead and the checks at the end compare them with the signatures quoted here, so that any
// difference is a compile error there.
#pragma once

#include <type_traits>

#if __has_include(<Security/Security.h>)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#else
extern "C" {

// Core Foundation base types (CFBase.h, MacTypes.h, 64-bit).
typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef SInt32 OSStatus;
typedef signed long CFIndex;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFArray* CFArrayRef;
typedef struct __CFError* CFErrorRef;
typedef UInt32 CFStringEncoding;

// Security framework object types (SecBase.h).
typedef struct __SecCertificate* SecCertificateRef;
typedef struct __SecPolicy* SecPolicyRef;
typedef struct __SecTrust* SecTrustRef;

// CFArray.h: the callbacks of an array of Core Foundation objects.
typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

// const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

// void CFRelease(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

// CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);

// CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
//                          const CFArrayCallBacks *callBacks);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);

// CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

// SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);
SecCertificateRef SecCertificateCreateWithData(CFAllocatorRef allocator, CFDataRef data);

// SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);

// OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef *trust);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);

// OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates);
OSStatus SecTrustSetAnchorCertificates(SecTrustRef trust, CFArrayRef anchorCertificates);

// OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly);
OSStatus SecTrustSetAnchorCertificatesOnly(SecTrustRef trust, Boolean anchorCertificatesOnly);

// OSStatus SecTrustSetNetworkFetchAllowed(SecTrustRef trust, Boolean allowFetch);
OSStatus SecTrustSetNetworkFetchAllowed(SecTrustRef trust, Boolean allowFetch);

// bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef *error);  (macOS 10.14 and later)
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);

}  // extern "C"

// CFString.h: kCFStringEncodingUTF8 = 0x08000100
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
#endif

static_assert(std::is_same_v<decltype(kCFTypeArrayCallBacks), const CFArrayCallBacks>);
static_assert(std::is_same_v<decltype(CFRelease), void(CFTypeRef)>);
static_assert(std::is_same_v<decltype(CFDataCreate), CFDataRef(CFAllocatorRef, const UInt8*, CFIndex)>);
static_assert(std::is_same_v<decltype(CFArrayCreate),
                             CFArrayRef(CFAllocatorRef, const void**, CFIndex, const CFArrayCallBacks*)>);
static_assert(std::is_same_v<decltype(CFStringCreateWithCString),
                             CFStringRef(CFAllocatorRef, const char*, CFStringEncoding)>);
static_assert(std::is_same_v<decltype(SecCertificateCreateWithData), SecCertificateRef(CFAllocatorRef, CFDataRef)>);
static_assert(std::is_same_v<decltype(SecPolicyCreateSSL), SecPolicyRef(Boolean, CFStringRef)>);
static_assert(std::is_same_v<decltype(SecTrustCreateWithCertificates), OSStatus(CFTypeRef, CFTypeRef, SecTrustRef*)>);
static_assert(std::is_same_v<decltype(SecTrustSetAnchorCertificates), OSStatus(SecTrustRef, CFArrayRef)>);
static_assert(std::is_same_v<decltype(SecTrustSetAnchorCertificatesOnly), OSStatus(SecTrustRef, Boolean)>);
static_assert(std::is_same_v<decltype(SecTrustSetNetworkFetchAllowed), OSStatus(SecTrustRef, Boolean)>);
static_assert(std::is_same_v<decltype(SecTrustEvaluateWithError), bool(SecTrustRef, CFErrorRef*)>);
static_assert(sizeof(Boolean) == 1 && sizeof(OSStatus) == 4 && sizeof(CFIndex) == sizeof(void*));
