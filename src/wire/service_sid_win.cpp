/*
 * Derives a service's SID text from its name alone: the name is upper-cased, its UTF-16 bytes are
 * hashed, and the digest is printed as five decimal numbers. A failure at any of these steps gives
 * an empty string.
 */
#include <windows.h>
// Hashing; after <windows.h>.
#include <wincrypt.h>

#include "wire/service_sid.h"

namespace halcy {

std::wstring ServiceSidText(std::wstring_view serviceName) {
  // The upper-case name in UTF-16, hashed with SHA-1; the five 32-bit words of
  // the digest are the SID's sub-authorities after S-1-5-80.
  std::wstring upper(serviceName);
  // An empty name skips the call, which rejects a zero length. The invariant locale keeps the
  // result independent of the user's language settings.
  if (!upper.empty() && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, serviceName.data(),
                                      static_cast<int>(serviceName.size()), upper.data(),
                                      static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0) {
    return {};
  }
  HCRYPTPROV provider = 0;
  // A verify context needs no stored key container, which hashing has no use for.
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    return {};
  HCRYPTHASH hash = 0;
  BYTE digest[20];
  DWORD length = sizeof digest;
  // The chain stops at the first failure, and the clean-up below runs either way; the hash is
  // destroyed before its provider is released.
  const bool hashed = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                      CryptHashData(hash, reinterpret_cast<const BYTE*>(upper.data()),
                                    static_cast<DWORD>(upper.size() * sizeof(wchar_t)), 0) &&
                      CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) &&
                      length == sizeof digest;
  if (hash != 0) CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  if (!hashed) return {};
  std::wstring sid = L"S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    // Each word is read lowest byte first: digest bytes 01 02 00 00 give 0x00000201, printed as
    // 513.
    const DWORD word =
        static_cast<DWORD>(digest[4 * i]) | static_cast<DWORD>(digest[4 * i + 1]) << 8 |
        static_cast<DWORD>(digest[4 * i + 2]) << 16 | static_cast<DWORD>(digest[4 * i + 3]) << 24;
    sid += L"-" + std::to_wstring(word);
  }
  return sid;
}

}  // namespace halcy
