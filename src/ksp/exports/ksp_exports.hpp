/*
 * Declares the C interface through which a CNG router reaches the provider. The router calls
 * GetKeyStorageInterface, receives the static table built in entry_points.cpp, and makes its later
 * calls through that table's pointers. Provider, key and secret handles are passed back in by the
 * caller on each call, so the functions share state through the library's own context rather than
 * through this header. Parameter lists and their order are binary interface: a change here must
 * match the table's field types.
 */
#pragma once
// The library's exported functions: the two entry points and the 29 functions of the key
// storage table, with C linkage and default visibility.

#include "platform/cng.hpp"

// C linkage keeps the names unmangled for lookup by name, and default visibility keeps them
// exported when the build hides symbols. The definitions don't repeat the macro: they inherit both
// from these declarations, so each defining source must include this header.
#define VELMORA_KSP_EXPORT extern "C" __attribute__((visibility("default")))

// The ABI's names at global scope, as the platform's own header gives them.
using velmora::platform::BOOL;
using velmora::platform::DWORD;
using velmora::platform::HANDLE;
using velmora::platform::LPCWSTR;
using velmora::platform::NCRYPT_KEY_HANDLE;
using velmora::platform::NCRYPT_KEY_STORAGE_FUNCTION_TABLE;
using velmora::platform::NCRYPT_PROV_HANDLE;
using velmora::platform::NCRYPT_SECRET_HANDLE;
using velmora::platform::NCryptAlgorithmName;
using velmora::platform::NCryptBufferDesc;
using velmora::platform::NCryptKeyName;
using velmora::platform::PBYTE;
using velmora::platform::PUCHAR;
using velmora::platform::PVOID;
using velmora::platform::SECURITY_STATUS;
using velmora::platform::ULONG;

// Does work only for DLL_PROCESS_ATTACH, where a failed log set-up returns 0; other reasons return
// 1 at once.
VELMORA_KSP_EXPORT BOOL DllMain(HANDLE hinstDLL, DWORD fdwReason, PVOID lpvReserved);
// Ignores the provider name and flags. On success the caller receives a pointer to static storage,
// which it must neither free nor modify; a null ppFunctionTable gives NTE_INVALID_PARAMETER.
VELMORA_KSP_EXPORT SECURITY_STATUS GetKeyStorageInterface(LPCWSTR pszProviderName,
                                                          NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                                          DWORD dwFlags);

// The output handle comes first here, whereas VelmoraKspOpenKey takes the provider handle first
// and its output second.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspOpenProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName,
                                                          DWORD dwFlags);
// A key handle belongs to the provider handle it was opened under: VelmoraKspFreeKey needs the
// pair.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                                     LPCWSTR pszKeyName, DWORD dwLegacyKeySpec, DWORD dwFlags);
// Answers NTE_NOT_SUPPORTED and leaves phKey unwritten, so the caller gets no handle to finalize
// or free.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider,
                                                                NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                                                LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                                                                DWORD dwFlags);
// By CNG convention a property getter takes its buffer size in bytes and reports the length
// through pcbResult; this one answers NTE_NOT_SUPPORTED and writes neither.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspGetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                                                 PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                                 DWORD dwFlags);
// Same answer as the provider getter: NTE_NOT_SUPPORTED, with pbOutput and pcbResult untouched.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspGetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                            LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                                            DWORD* pcbResult, DWORD dwFlags);
// cbInput counts bytes, not characters: the UTF-16 string "ab" with its terminator is 6. A setter
// returns no data, hence no pcbResult.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspSetProviderProperty(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszProperty,
                                                                 PBYTE pbInput, DWORD cbInput, DWORD dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspSetKeyProperty(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                            LPCWSTR pszProperty, PBYTE pbInput, DWORD cbInput,
                                                            DWORD dwFlags);
// In CNG a created key is unusable until finalized, so properties that shape the pair are set
// before this call.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspFinalizeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                         DWORD dwFlags);
// Answers NTE_NOT_SUPPORTED without touching the handle, which therefore still has to go through
// VelmoraKspFreeKey.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspDeleteKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                       DWORD dwFlags);
// Free key handles before the provider handle they were opened under, as their removal looks the
// provider up.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspFreeProvider(NCRYPT_PROV_HANDLE hProvider);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspFreeKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey);
// Takes only blocks that an export handed out. Any other address gives NTE_FAIL and its memory is
// not touched, so memory from the caller's own allocator must not come here.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspFreeBuffer(PVOID pvInput);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspEncrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                     PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                                     PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                     DWORD dwFlags);
// dwFlags selects the padding, and pPaddingInfo is read as BCRYPT_OAEP_PADDING_INFO for OAEP.
// Lengths are in bytes, and the plaintext may be shorter than the size bound reported beforehand.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspDecrypt(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                     PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                                                     PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                                     DWORD dwFlags);
// The answer is NTE_NOT_SUPPORTED for any name, so it does not tell one algorithm from another.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspIsAlgSupported(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszAlgId,
                                                            DWORD dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspEnumAlgorithms(NCRYPT_PROV_HANDLE hProvider, DWORD dwAlgOperations,
                                                            DWORD* pdwAlgCount, NCryptAlgorithmName** ppAlgList,
                                                            DWORD dwFlags);
// ppEnumState carries the position between calls in the CNG protocol; here it stays unwritten and
// the answer is NTE_NOT_SUPPORTED.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope,
                                                      NCryptKeyName** ppKeyName, PVOID* ppEnumState,
                                                      DWORD dwFlags);
// hImportKey is the key that unwraps the blob, not the result; the new handle goes to phKey.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspImportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey,
                                                       LPCWSTR pszBlobType, NCryptBufferDesc* pParameterList,
                                                       NCRYPT_KEY_HANDLE* phKey, PBYTE pbData, DWORD cbData,
                                                       DWORD dwFlags);
// Answers NTE_NOT_SUPPORTED for each blob type, so no key material is written to pbOutput.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspExportKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                       NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
                                                       NCryptBufferDesc* pParameterList, PBYTE pbOutput,
                                                       DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags);
// pPaddingInfo comes before the input buffer here, but after it in VelmoraKspEncrypt and
// VelmoraKspDecrypt. Both are pointers, so a PBYTE passed in the void* position compiles without
// complaint.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspSignHash(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                      void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                                      PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult,
                                                      DWORD dwFlags);
// The signature is an input, so there is no pcbResult and the status alone carries the verdict;
// ExportError maps a bad signature to NTE_BAD_SIGNATURE.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspVerifySignature(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                             void* pPaddingInfo, PBYTE pbHashValue,
                                                             DWORD cbHashValue, PBYTE pbSignature,
                                                             DWORD cbSignature, DWORD dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspPromptUser(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                        LPCWSTR pszOperation, DWORD dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspNotifyChangeKey(NCRYPT_PROV_HANDLE hProvider, HANDLE* phEvent,
                                                             DWORD dwFlags);
// In CNG the resulting secret handle feeds VelmoraKspDeriveKey and is released by
// VelmoraKspFreeSecret, not by VelmoraKspFreeKey.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspSecretAgreement(NCRYPT_PROV_HANDLE hProvider,
                                                             NCRYPT_KEY_HANDLE hPrivKey, NCRYPT_KEY_HANDLE hPubKey,
                                                             NCRYPT_SECRET_HANDLE* phAgreedSecret, DWORD dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspDeriveKey(NCRYPT_PROV_HANDLE hProvider,
                                                       NCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
                                                       NCryptBufferDesc* pParameterList, PBYTE pbDerivedKey,
                                                       DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspFreeSecret(NCRYPT_PROV_HANDLE hProvider,
                                                        NCRYPT_SECRET_HANDLE hSharedSecret);
// Derives straight from a key handle, where VelmoraKspDeriveKey starts from an agreed secret.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspKeyDerivation(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hKey,
                                                           NCryptBufferDesc* pParameterList, PUCHAR pbDerivedKey,
                                                           DWORD cbDerivedKey, DWORD* pcbResult, ULONG dwFlags);
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspCreateClaim(NCRYPT_PROV_HANDLE hProvider,
                                                         NCRYPT_KEY_HANDLE hSubjectKey,
                                                         NCRYPT_KEY_HANDLE hAuthorityKey, DWORD dwClaimType,
                                                         NCryptBufferDesc* pParameterList, PBYTE pbClaimBlob,
                                                         DWORD cbClaimBlob, DWORD* pcbResult, DWORD dwFlags);
// pbClaimBlob is input here but output in VelmoraKspCreateClaim; results come back through the
// pOutput descriptor, so there is no pcbResult.
VELMORA_KSP_EXPORT SECURITY_STATUS VelmoraKspVerifyClaim(NCRYPT_PROV_HANDLE hProvider,
                                                         NCRYPT_KEY_HANDLE hSubjectKey,
                                                         NCRYPT_KEY_HANDLE hAuthorityKey, DWORD dwClaimType,
                                                         NCryptBufferDesc* pParameterList, PBYTE pbClaimBlob,
                                                         DWORD cbClaimBlob, NCryptBufferDesc* pOutput,
                                                         DWORD dwFlags);
