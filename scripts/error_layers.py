#!/usr/bin/env python3
"""Which layers use each error type declared in core.

For every error type declared in src/core/*.hpp, lists the layers whose sources
under src/ (unit tests left out) name it as core::<Type>, and the layer the type
belongs in: the one layer that raises it, core when several do, or, for a type no
layer raises yet, the layer that will (PLANNED below).

  scripts/error_layers.py [--summary] [source root]
"""
import collections
import glob
import os
import re
import sys

# Kept in core whatever uses them: core raises them itself (engine, value types,
# attribute values, the connection-error conversion), every layer reads them, or they
# are the building blocks that core's composition rule puts into every operation error.
CORE_OWN = {
    'FirmwareError', 'DeviceError', 'SessionError', 'AuthenticationError', 'KeyUsageError', 'DataError',
    'MechanismError', 'SignatureError', 'AttributeTemplateError', 'AttributeError', 'ReboxedInnerError',
    'OpenSessionError', 'IoError', 'ByteCountError', 'KeyTypeIdError', 'ObjectClassIdError',
    'AttributeValueError', 'AttributeConversionError', 'AttributeEncodingError',
}

# Types no layer raises yet, by the layer that will raise them.
PLANNED = {
    # HSM command request makers and response parsers, and the OpenSSL encodings
    # the codec already holds.
    'codec': '''RsaPkcsSignResponseError RsaPkcsVerifyRecoverResponseError RsaPssSignResponseError
        RsaPssVerifyResponseError RsaOaepDecryptResponseError CreateKeyImportRequestError
        CreatePublicKeyImportRequestError KeyTemplateEncodeError CreateKeyEncryptRequestError
        CreateExtractMaskedObjectRequestError CreateGetAttributeRequestError KeyExportRequestError
        ServerInfoRequestError PersistentKeyMitigationRequestError EcGroupFromNidError
        EcPointFromCompressedError EcPointFromDerError EcPointEncodeError Asn1OctetStringFromBytesError
        EcPointOctetStringError Asn1OctetStringDecodeError EcPublicKeyFromPointError EcPublicKeyVerifyError
        EcPrivateKeyImportError EcPrimeError EcAffineCoordinatesError EcPointDecodeError CurveIdError
        EcParamsAttributeError ReadBioError PkeyDerEncodeError RsaPrivateKeyDerError EcPrivateKeyDerError
        SetDigestValueError X509AlgorithmError X509SignatureError Sp800108ParameterError Sp800108DataError''',
    # The keep-alive probe of one connection.
    'connection': 'KeepAliveResponseError',
    # The pool's retrying lookup of a usable connection.
    'cluster': 'ConnectionRetryError',
}
PLANNED = {t: layer for layer, names in PLANNED.items() for t in names.split()}
# Everything else no layer raises yet: sessions, mechanisms, key objects and key
# management, users, quorum, policy and certificates.
DEFAULT_PLANNED = 'provider'

DECLARATIONS = [
    r'VELMORA_CATALOG_ERROR\(\s*(\w+)',
    r'class (\w+)(?: final)?\s*:\s*public (?:\w+::)*(?:CatalogError|PlainCatalogError|VelmoraInnerError|Error)\b',
    r'using (\w+) = (?:\w+::)*UnitError<',
]
ENGINE = {'Name', 'CatalogError', 'PlainCatalogError', 'UnitError'}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    os.chdir(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
    layers = re.findall(r'^add_subdirectory\(src/(\w+)\)', open('CMakeLists.txt').read(), re.M)
    declared = collections.OrderedDict()
    for f in sorted(glob.glob('src/core/*.hpp')):
        text = open(f).read()
        for p in DECLARATIONS:
            for m in re.finditer(p, text):
                if m.group(1) not in ENGINE:
                    declared[m.group(1)] = f
    sources = {}
    for layer in layers:
        if layer == 'core':
            continue
        for f in glob.glob(f'src/{layer}/**/*.[hc]pp', recursive=True):
            if '/tests/' not in f:
                sources[f] = (layer, open(f).read())
    rows = []
    for name, f in declared.items():
        use = re.compile(r'core::' + name + r'(Kind)?\b')
        users = sorted({layer for layer, text in sources.values() if use.search(text)})
        if name in CORE_OWN or len(users) > 1:
            home = 'core'
        elif users:
            home = users[0]
        else:
            home = PLANNED.get(name, DEFAULT_PLANNED)
        rows.append((name, f, users, home))
    if '--summary' in sys.argv:
        print(f'{len(rows)} error types declared in src/core')
        for (users, home), n in collections.Counter((','.join(u) or '-', h) for _, _, u, h in rows).most_common():
            print(f'{n:4} used by {users:30} -> {home}')
        for home, n in collections.Counter(h for _, _, _, h in rows).most_common():
            print(f'{n:4} belong in {home}')
    else:
        for name, f, users, home in rows:
            print(name, f, ','.join(users) or '-', home)


main()
