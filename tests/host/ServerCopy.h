// A copy of the servidorqor executable in a temporary folder, with a program folder of its own
// ("home") set up against the Firebird test server: for the tests that run the real server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/packet/DataPacket.h"

namespace qor::test {

class ServerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the server that any user may run, in a folder of its own.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    binary_ = dir_.Path() / "servidorqor";
    std::filesystem::copy_file(QOR_SERVIDORQOR_PATH, binary_);
    home_ = dir_.Path() / "home";
    std::filesystem::create_directory(home_);
  }
  // "ServidorQOR.ini" naming the fixture database, with `extra` appended (more [SERVER] keys,
  // other sections).
  void WriteIni(const std::string& extra) {
    const std::string db = FixtureDatabase();
    const auto colon = db.find(':');
    std::ofstream(home_ / "ServidorQOR.ini") << "[SERVER]\nIP_DNS=" << db.substr(0, colon) << "\nDATABASE="
                                             << db.substr(colon + 1) << "\nDB_PASSWORD=" << FbPassword() << "\n"
                                             << extra;
  }
  // The Firebird checks pass: the client folder with its Firebird 3 marker. Returns the settings
  // line that names the folder.
  std::string ClientFolder() {
    std::filesystem::create_directory(home_ / "bdcli");
    std::ofstream(home_ / "bdcli" / "fb3.qor");
    return "BDCLI_FOLDER=" + (home_ / "bdcli").string() + "\n";
  }
  // The program-named INI file `name`.ini: both ports free, listening on loopback only.
  unsigned short WritePorts(const std::string& name) {
    const unsigned short tcp = FreePort();
    unsigned short http = FreePort();
    while (http == tcp) http = FreePort();
    std::ofstream(home_ / (name + ".ini")) << "[SERVER]\nPORT=" << tcp << "\nHTTP_PORT=" << http
                                           << "\nBIND_ADDRESS=127.0.0.1\n";
    return tcp;
  }
  // The messages of "logerr.xml", one a line; empty when there is no log.
  std::string Logged() {
    if (!std::filesystem::exists(home_ / "logerr.xml")) return "";
    const packet::Table t = packet::LoadFromFile(home_ / "logerr.xml");
    std::string all;
    for (std::size_t r = 0; r < t.RowCount(); ++r) all += std::get<std::string>(t.Get(r, 1)) + "\n";
    return all;
  }
  TempDir dir_;
  std::filesystem::path binary_, home_;
};

}  // namespace qor::test
