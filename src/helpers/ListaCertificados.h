// The server machine's client certificates: PKCS#12 files (.pfx, .p12) in the folder named by
// [SERVER] CERTIFICATE_FOLDER, their passwords in that folder's "senhas.conf", which only the
// service's user may read. Stands in for the local machine's personal certificate store. Read
// afresh on every call; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::helpers {

// How the certificates are named in the settings and the database: this prefix, then the subject
// text (the certificate's common name, "EMPRESA TESTE LTDA:12345678000199").
inline constexpr std::string_view kPrefixoRepositorio = "LOCAL_MACHINE\\MY\\";
// The passwords' file in the certificate folder: "<file name>=<password>" lines.
inline constexpr const char* kArquivoSenhas = "senhas.conf";

struct CertificadoCliente {
  std::filesystem::path arquivo;
  std::string senha;  // never logged nor shown
};

// [SERVER] CERTIFICATE_FOLDER of ServidorQOR.ini; the program folder + "certificados/" when unset.
std::filesystem::path PastaCertificados();

// "LOCAL_MACHINE\MY\<subject>" (or the bare subject) -> the first file, in name order, whose
// certificate's common name equals the subject, letter case ignored (accented letters included).
// Throws std::runtime_error "Certificado não encontrado: <subject>" when none does (naming the files
// that could not be opened, if any), and when the passwords' file is refused (see
// ListaCertificados).
CertificadoCliente LocalizaCertificado(std::string_view seletor);

// The common names of the folder's certificates, files in name order; files that do not open with
// their password (or without one) are left out. A missing folder gives an empty list. Throws
// std::runtime_error naming the passwords' file when it gives any access to group or others, is
// not a regular file, cannot be read or has a line without "=".
std::vector<std::string> ListaCertificados();

}  // namespace qor::helpers
