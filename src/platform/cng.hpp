#pragma once
// The CNG key storage provider ABI as the provider's exports see it: scalar types, status
// codes, flag and property-name constants, the records passed across the interface and the
// function table. Widths follow the Windows x64 ABI the router expects: DWORD/ULONG are 32
// bits, handles are pointer-sized (64 bits), text is UTF-16 (char16_t, never wchar_t).
// Values are the documented Windows ones.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

// ---- Scalar types ----
using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using SECURITY_STATUS = std::int32_t;
using NTSTATUS = std::int32_t;
using PBYTE = BYTE*;
using PUCHAR = BYTE*;
using PVOID = void*;
using HANDLE = void*;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;
using ULONG_PTR = std::uint64_t;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using NCRYPT_SECRET_HANDLE = ULONG_PTR;

static_assert(sizeof(void*) == 8, "the provider ABI is the 64-bit one");

// ---- Status codes ----
// The NTE_* values are HRESULTs with the sign bit set; logs show them as signed decimals.
inline constexpr SECURITY_STATUS ERROR_SUCCESS = 0;
inline constexpr SECURITY_STATUS NTE_BAD_KEY = static_cast<SECURITY_STATUS>(0x80090003u);  // Windows value
inline constexpr SECURITY_STATUS NTE_BAD_DATA = static_cast<SECURITY_STATUS>(0x80090005u);
inline constexpr SECURITY_STATUS NTE_BAD_SIGNATURE = static_cast<SECURITY_STATUS>(0x80090006u);
inline constexpr SECURITY_STATUS NTE_BAD_FLAGS = static_cast<SECURITY_STATUS>(0x80090009u);
inline constexpr SECURITY_STATUS NTE_BAD_KEY_STATE = static_cast<SECURITY_STATUS>(0x8009000Bu);
inline constexpr SECURITY_STATUS NTE_EXISTS = static_cast<SECURITY_STATUS>(0x8009000Fu);
inline constexpr SECURITY_STATUS NTE_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090011u);
inline constexpr SECURITY_STATUS NTE_BAD_KEYSET = static_cast<SECURITY_STATUS>(0x80090016u);
inline constexpr SECURITY_STATUS NTE_FAIL = static_cast<SECURITY_STATUS>(0x80090020u);
inline constexpr SECURITY_STATUS NTE_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090026u);
inline constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x80090027u);
inline constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090028u);
inline constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x80090029u);
inline constexpr SECURITY_STATUS NTE_NO_MORE_ITEMS = static_cast<SECURITY_STATUS>(0x8009002Au);
inline constexpr SECURITY_STATUS NTE_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x8009002Du);
// An NTSTATUS, not an NTE code; one export answers it as its status.
inline constexpr SECURITY_STATUS STATUS_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0xC00000E5u);

static_assert(NTE_FAIL == -2146893792 && NTE_INVALID_PARAMETER == -2146893785);

// ---- Win32 error codes seen by the platform glue ----
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;  // Windows value

// ---- Loader ----
inline constexpr DWORD DLL_PROCESS_DETACH = 0;  // Windows value
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;  // Windows value
inline constexpr DWORD DLL_THREAD_DETACH = 3;  // Windows value

// ---- Flags ----
inline constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x1;
inline constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x2;
inline constexpr DWORD NCRYPT_PAD_OAEP_FLAG = 0x4;
inline constexpr DWORD NCRYPT_PAD_PSS_FLAG = 0x8;  // Windows value
inline constexpr DWORD BCRYPT_PAD_NONE = 0x1;      // Windows value
inline constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
inline constexpr DWORD BCRYPT_PAD_OAEP = 0x4;  // Windows value
inline constexpr DWORD BCRYPT_PAD_PSS = 0x8;
inline constexpr DWORD NCRYPT_NO_KEY_VALIDATION = 0x8;
inline constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
inline constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
inline constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x80;
inline constexpr DWORD NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG = 0x200;
inline constexpr DWORD NCRYPT_EXPORT_LEGACY_FLAG = 0x800;
inline constexpr DWORD NCRYPT_PERSIST_ONLY_FLAG = 0x40000000;
inline constexpr DWORD NCRYPT_PERSIST_FLAG = 0x80000000;  // Windows value

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// Security information bits accepted with the "Security Descr" property.
inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
inline constexpr DWORD SACL_SECURITY_INFORMATION = 0x8;
inline constexpr DWORD LABEL_SECURITY_INFORMATION = 0x10;

// Property values.
inline constexpr DWORD NCRYPT_IMPL_HARDWARE_FLAG = 0x1;
inline constexpr DWORD NCRYPT_IMPL_SOFTWARE_FLAG = 0x2;  // Windows value
inline constexpr DWORD NCRYPT_IMPL_REMOVABLE_FLAG = 0x8;
inline constexpr DWORD NCRYPT_ALLOW_EXPORT_FLAG = 0x1;
inline constexpr DWORD NCRYPT_ALLOW_DECRYPT_FLAG = 0x1;
inline constexpr DWORD NCRYPT_ALLOW_SIGNING_FLAG = 0x2;
inline constexpr DWORD NCRYPT_MAX_PROPERTY_NAME = 64;

// Algorithm classes and operations (NCryptAlgorithmName).
inline constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE = 3;
inline constexpr DWORD NCRYPT_SIGNATURE_INTERFACE = 5;
inline constexpr DWORD NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION = 0x4;
inline constexpr DWORD NCRYPT_SIGNATURE_OPERATION = 0x10;

// ---- Property names ----
inline constexpr const char16_t* NCRYPT_NAME_PROPERTY = u"Name";
inline constexpr const char16_t* NCRYPT_UNIQUE_NAME_PROPERTY = u"Unique Name";
inline constexpr const char16_t* NCRYPT_IMPL_TYPE_PROPERTY = u"Impl Type";
inline constexpr const char16_t* NCRYPT_VERSION_PROPERTY = u"Version";
inline constexpr const char16_t* NCRYPT_MAX_NAME_LENGTH_PROPERTY = u"Max Name Length";
inline constexpr const char16_t* NCRYPT_SECURITY_DESCR_SUPPORT_PROPERTY = u"Security Descr Support";
inline constexpr const char16_t* NCRYPT_USE_CONTEXT_PROPERTY = u"Use Context";
inline constexpr const char16_t* NCRYPT_LENGTH_PROPERTY = u"Length";
inline constexpr const char16_t* NCRYPT_LENGTHS_PROPERTY = u"Lengths";
inline constexpr const char16_t* NCRYPT_BLOCK_LENGTH_PROPERTY = u"Block Length";
inline constexpr const char16_t* NCRYPT_KEY_TYPE_PROPERTY = u"Key Type";
inline constexpr const char16_t* NCRYPT_KEY_USAGE_PROPERTY = u"Key Usage";
inline constexpr const char16_t* NCRYPT_EXPORT_POLICY_PROPERTY = u"Export Policy";
inline constexpr const char16_t* NCRYPT_ALGORITHM_PROPERTY = u"Algorithm Name";
inline constexpr const char16_t* NCRYPT_ALGORITHM_GROUP_PROPERTY = u"Algorithm Group";
inline constexpr const char16_t* NCRYPT_SECURITY_DESCR_PROPERTY = u"Security Descr";
inline constexpr const char16_t* NCRYPT_KDF_SECRET_VALUE = u"KDFKeySecret";  // Windows name

// ---- Blob types and algorithm identifiers ----
inline constexpr const char16_t* BCRYPT_RSAPUBLIC_BLOB = u"RSAPUBLICBLOB";
inline constexpr const char16_t* BCRYPT_ECCPUBLIC_BLOB = u"ECCPUBLICBLOB";
inline constexpr const char16_t* BCRYPT_RSA_ALGORITHM = u"RSA";
inline constexpr const char16_t* BCRYPT_ECDSA_P256_ALGORITHM = u"ECDSA_P256";
inline constexpr const char16_t* BCRYPT_ECDSA_P384_ALGORITHM = u"ECDSA_P384";
inline constexpr const char16_t* BCRYPT_ECDSA_P521_ALGORITHM = u"ECDSA_P521";
inline constexpr const char16_t* NCRYPT_RSA_ALGORITHM_GROUP = u"RSA";
inline constexpr const char16_t* NCRYPT_ECDSA_ALGORITHM_GROUP = u"ECDSA";

// ---- Records ----

struct BCRYPT_INTERFACE_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
};

struct NCryptKeyName {
    LPWSTR pszName;
    LPWSTR pszAlgid;
    DWORD dwLegacyKeySpec;
    DWORD dwFlags;
};
static_assert(sizeof(NCryptKeyName) == 24 && alignof(NCryptKeyName) == 8);
static_assert(offsetof(NCryptKeyName, dwLegacyKeySpec) == 16 && offsetof(NCryptKeyName, dwFlags) == 20);

struct NCryptAlgorithmName {
    LPWSTR pszName;
    DWORD dwClass;
    DWORD dwAlgOperations;
    DWORD dwFlags;
};
static_assert(sizeof(NCryptAlgorithmName) == 24 && alignof(NCryptAlgorithmName) == 8);

inline constexpr ULONG NCRYPTBUFFER_VERSION = 0;  // Windows value

struct NCryptBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
};
static_assert(sizeof(NCryptBuffer) == 16 && offsetof(NCryptBuffer, pvBuffer) == 8);

struct NCryptBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    NCryptBuffer* pBuffers;
};
static_assert(sizeof(NCryptBufferDesc) == 16 && offsetof(NCryptBufferDesc, pBuffers) == 8);

struct NCRYPT_SUPPORTED_LENGTHS {
    DWORD dwMinLength;
    DWORD dwMaxLength;
    DWORD dwIncrement;
    DWORD dwDefaultLength;
};
static_assert(sizeof(NCRYPT_SUPPORTED_LENGTHS) == 16);

// Padding records passed as pPaddingInfo.
struct BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
};
struct BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    ULONG cbSalt;
};
struct BCRYPT_OAEP_PADDING_INFO {
    LPCWSTR pszAlgId;
    PUCHAR pbLabel;
    ULONG cbLabel;
};
static_assert(sizeof(BCRYPT_PKCS1_PADDING_INFO) == 8);
static_assert(sizeof(BCRYPT_PSS_PADDING_INFO) == 16 && offsetof(BCRYPT_PSS_PADDING_INFO, cbSalt) == 8);
static_assert(sizeof(BCRYPT_OAEP_PADDING_INFO) == 24 && offsetof(BCRYPT_OAEP_PADDING_INFO, cbLabel) == 16);

// Public key blob headers; the key bytes follow the header. On the wire every header field
// is little-endian, which is the host order here.
static_assert(std::endian::native == std::endian::little, "blob headers are written in host order");

inline constexpr ULONG BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;         // "RSA1"
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P256_MAGIC = 0x31534345;  // "ECS1"
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345;  // "ECS3"
inline constexpr ULONG BCRYPT_ECDSA_PUBLIC_P521_MAGIC = 0x35534345;  // "ECS5"

struct BCRYPT_RSAKEY_BLOB {
    ULONG Magic;
    ULONG BitLength;
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
};
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24);

struct BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    ULONG cbKey;
};
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8);

// ---- The key storage function table ----
// Calling convention: the platform's C convention (on x86-64 Linux there is only one).

using OpenProviderFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags);
using OpenKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                                      DWORD dwLegacyKeySpec, DWORD dwFlags);
using CreatePersistedKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                                 LPCWSTR pszAlgId, LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                                                 DWORD dwFlags);
using GetProviderPropertyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, PBYTE pbOutput,
                                                  DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
using GetKeyPropertyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                             LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                             DWORD dwFlags);
using SetProviderPropertyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty, PBYTE pbInput,
                                                  DWORD cbInput, DWORD dwFlags);
using SetKeyPropertyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                             LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
using FinalizeKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
using DeleteKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
using FreeProviderFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider);
using FreeKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
using FreeBufferFn = SECURITY_STATUS (*)(PVOID pvInput);
using EncryptFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                                      DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                      DWORD* pcbResult, DWORD dwFlags);
using DecryptFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, PBYTE pbInput,
                                      DWORD cbInput, void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                      DWORD* pcbResult, DWORD dwFlags);
using IsAlgSupportedFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId, DWORD dwFlags);
using EnumAlgorithmsFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                                             DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList, DWORD dwFlags);
using EnumKeysFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                                       PVOID* ppEnumState, DWORD dwFlags);
using ImportKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                        LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                        NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData, DWORD dwFlags);
using ExportKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                        NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                        NCryptBufferDesc* pParameterList, PBYTE pbOutput, DWORD cbOutput,
                                        DWORD* pcbResult, DWORD dwFlags);
using SignHashFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo,
                                       PBYTE pbHashValue, DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                       DWORD* pcbResult, DWORD dwFlags);
using VerifySignatureFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                              void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                              PBYTE pbSignature, DWORD cbSignature, DWORD dwFlags);
using PromptUserFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey, LPCWSTR pszOperation,
                                         DWORD dwFlags);
using NotifyChangeKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, HANDLE* phEvent, DWORD dwFlags);
using SecretAgreementFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hPrivKey,
                                              NCRYPT_KEY_HANDLE hPubKey, NCRYPT_SECRET_HANDLE* phAgreedSecret,
                                              DWORD dwFlags);
using DeriveKeyFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret,
                                        LPCWSTR pwszKDF, NCryptBufferDesc* pParameterList, PBYTE pbDerivedKey,
                                        DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
using FreeSecretFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_SECRET_HANDLE hSharedSecret);
using KeyDerivationFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                            NCryptBufferDesc* pParameterList, PUCHAR pbDerivedKey,
                                            DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
using CreateClaimFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hSubjectKey,
                                          NCRYPT_KEY_HANDLE hAuthorityKey, DWORD dwClaimType,
                                          NCryptBufferDesc* pParameterList, PBYTE pbClaimBlob, DWORD cbClaimBlob,
                                          DWORD* pcbResult, DWORD dwFlags);
using VerifyClaimFn = SECURITY_STATUS (*)(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hSubjectKey,
                                          NCRYPT_KEY_HANDLE hAuthorityKey, DWORD dwClaimType,
                                          NCryptBufferDesc* pParameterList, PBYTE pbClaimBlob, DWORD cbClaimBlob,
                                          NCryptBufferDesc* pOutput, DWORD dwFlags);

inline constexpr BCRYPT_INTERFACE_VERSION NCRYPT_KEY_STORAGE_INTERFACE_VERSION{1, 0};

// Field order is the router's: never reorder.
struct NCRYPT_KEY_STORAGE_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    OpenProviderFn OpenProvider;
    OpenKeyFn OpenKey;
    CreatePersistedKeyFn CreatePersistedKey;
    GetProviderPropertyFn GetProviderProperty;
    GetKeyPropertyFn GetKeyProperty;
    SetProviderPropertyFn SetProviderProperty;
    SetKeyPropertyFn SetKeyProperty;
    FinalizeKeyFn FinalizeKey;
    DeleteKeyFn DeleteKey;
    FreeProviderFn FreeProvider;
    FreeKeyFn FreeKey;
    FreeBufferFn FreeBuffer;
    EncryptFn Encrypt;
    DecryptFn Decrypt;
    IsAlgSupportedFn IsAlgSupported;
    EnumAlgorithmsFn EnumAlgorithms;
    EnumKeysFn EnumKeys;
    ImportKeyFn ImportKey;
    ExportKeyFn ExportKey;
    SignHashFn SignHash;
    VerifySignatureFn VerifySignature;
    PromptUserFn PromptUser;
    NotifyChangeKeyFn NotifyChangeKey;
    SecretAgreementFn SecretAgreement;
    DeriveKeyFn DeriveKey;
    FreeSecretFn FreeSecret;
    KeyDerivationFn KeyDerivation;
    CreateClaimFn CreateClaim;
    VerifyClaimFn VerifyClaim;
};
static_assert(sizeof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE) == 8 + 29 * 8);
static_assert(offsetof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE, OpenProvider) == 8);
static_assert(offsetof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE, Encrypt) == 8 + 8 * 12);
static_assert(offsetof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE, VerifyClaim) == 8 + 8 * 28);

}  // namespace velmora::platform
