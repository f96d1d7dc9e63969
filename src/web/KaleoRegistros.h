// The HR portal's file and record rules, as plain functions over text: the kind of a file, the key
// and stored kind of a record line, the patterns of pending imports that block an export, the
// portal's identifiers, and the text forms the portal and the desktop modules exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::web::kaleo {

// The client code in decimal, left-padded with "0" to at least 6 characters.
std::string PastaCliente(std::int64_t codigo);

// The kind of a ".dat" file whose name starts with a known prefix followed by `pasta` (letter case
// ignored); 0 when none matches (the file stays on the server).
int TipoDoArquivo(std::string_view nome, std::string_view pasta);

// The number of leading name characters that identify a series whose new file replaces the
// earlier ones; 0 when files of the kind never replace each other.
std::size_t TamanhoSerie(int tipo);

// Field n (from 1) of a record line, fields separated by ";"; "" when the line has fewer.
std::string Campo(std::string_view linha, std::size_t n);
// The line with field n replaced by `valor` (missing fields are added empty).
std::string TrocaCampo(std::string_view linha, std::size_t n, std::string_view valor);
// The field as a whole decimal number (blanks around it allowed); nullopt when it is not one.
std::optional<std::int64_t> Numero(std::string_view campo);
// `valor` left-padded with "0" to 6 characters.
std::string Zeros6(std::string_view valor);

// Whether the portal's field 2 names a company for this kind (every kind but 6 to 8).
bool TemEmpresa(int tipo);
// The record key of a line of the kind, `empresa` being the padded local company; "" for kinds
// without a key.
std::string Chave(int tipo, std::string_view linha, std::string_view empresa);
// The kind stored for a line: 56 becomes 57 and 116 becomes 117 by the line's fields.
int TipoDaLinha(int tipo, std::string_view linha);

// The query part of setAguardandoIntegracao for a line of the file's kind ("" for kinds without
// portal identifiers); values URL-encoded.
std::string IdentificadoresImportacao(int tipo, std::string_view linha);

// The LIKE patterns of pending imports touching the key's entity; empty when there is none to look
// for.
std::vector<std::string> PadroesPendentes(std::string_view chave);

// The segments of a key; the first is the entity tag.
std::vector<std::string> Segmentos(std::string_view chave);
// Whether the key's entity has a company segment (E) whose portal number replaces it.
bool ChaveTemEmpresa(std::string_view chave);
// The query part of retornoStatus for the key, `empresaPortal` standing for its company; values
// URL-encoded.
std::string IdentificadoresStatus(std::string_view chave, std::string_view empresaPortal);

// Whether the portal's status answer lets the record be exported. `contentType` names the
// answer's charset when it does; otherwise text that is not UTF-8 is read as Windows-1252.
bool StatusAceito(std::string_view resposta, std::string_view contentType);

// `valor` percent-encoded for a URL query (unreserved characters kept).
std::string Url(std::string_view valor);

// The lines of a text (CR LF, LF or CR end a line; a final line break opens no line); a leading
// UTF-8 byte-order mark is dropped.
std::vector<std::string> Linhas(std::string_view texto);

// The upload of an export row: BDARQ holds UTF-8 bytes stored one per character, so the text is
// taken back to those bytes (kept as it is when they are not UTF-8); each line ends in CR LF,
// without a byte-order mark.
std::string ConteudoExportacao(std::string_view bdarq);

// The message left for the caller when a record could not be exported (the "^" marks are rendered
// by the desktop client).
extern const char* const kMensagemPendencias;

}  // namespace qor::web::kaleo
