// A self-signed certificate for "localhost" and 127.0.0.1 with its key, written as PEM files, for
// the TLS tests. Made afresh each time so that no key lives in the repository.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "client/FakeServer.h"

namespace qor::test {

// Makes a P-256 key and a certificate signed by that same key with SHA-256, then writes the
// certificate and key as PEM files named folder/stem.crt and folder/stem.key. Any step that fails
// throws a runtime_error that names the step.
inline TlsFiles MakeCertificate(const std::filesystem::path& folder, const std::string& stem) {
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 makes an X.509 v3 certificate, which the extensions
  // below need.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The certificate is valid from one hour ago until 24 hours from now, so a clock a little behind
  // does not make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer name is the subject name, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is set as both issuer and subject, so the extensions are built against itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The subject alternative names let hostname checks pass for both "localhost" and 127.0.0.1.
  // CA:TRUE lets the same file act as the root that clients trust.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores its own copy of the extension, so the one made here is freed each time
    // round the loop.
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TlsFiles files{(folder / (stem + ".crt")).string(), (folder / (stem + ".key")).string()};
  FILE* f = std::fopen(files.certificate.c_str(), "w");
  check(f && PEM_write_X509(f, cert.get()) == 1, "writing the certificate");
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
  std::fclose(f);
  return files;
}

}  // namespace qor::test
