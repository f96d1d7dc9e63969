// The texts the vendor-service worker sends and the two files it leaves for the desktop modules
// (news and courses, Windows-1252 text, one record per line). Stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::web {

struct NewsValues;
struct Cursos;

// A warning's text as the service accepts it: the 39 accented letters without their accents,
// quotes and slashes as blanks, LF as a blank, and anything outside codes 32..124 (CR aside) as
// one "?" per character. UTF-8 in and out.
std::string SanitizaAdvertencia(std::string_view texto);

// A module version as sent: the part before its first blank (trimmed), at most 16 characters.
std::string CortaVersao(std::string_view versao);
// True when the local version (as the module reported it, uncut) is known and sorts before the
// service's one, compared ordinally by UTF-16 code units.
bool VersaoMaisNova(std::string_view local, std::string_view remota);

// A text with line breaks becomes one line ("{|" for CR, "]_" for LF); a text without any gets
// its line breaks back from those pairs.
std::string EscapaQuebras(std::string_view texto);

// The reseller's area code: characters 2 to 4 of its telephone, 0 when they are not a number.
int DddDaRevenda(std::string_view foneRevenda);

// One news-file line per item, in the service's order.
std::vector<std::string> LinhasNoticias(const std::vector<NewsValues>& news);

// Writes the news file: the date (`dataCurta`, dd/mm/yyyy), the fresh-news and new-version flags,
// then `novas` followed by the old items they do not replace. Without new items the old ones are
// kept. Throws when an existing file cannot be read; a failed write is ignored.
void GravaArquivoNoticias(const std::string& arquivo, std::vector<std::string> novas, bool hasNewVersion,
                          const std::string& dataCurta);

// True when a classroom course is not for this client: other city, other product, other
// representative, other area code and other state all at once.
bool CursoExcluido(const Cursos& c, const std::string& cidadeCli, int dddRevenda);
// Rewrites the courses file with the courses not excluded, one line each (an empty list leaves
// an empty file); a failed write is ignored.
void GravaArquivoCursos(const std::string& arquivo, const std::vector<Cursos>& cursos, const std::string& cidadeCli,
                        int dddRevenda);

}  // namespace qor::web
