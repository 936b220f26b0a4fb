#pragma once
// Certificates for HTTPS servers on the loopback interface, made with the openssl tool: a test
// CA, a server certificate it signed for 127.0.0.1, 127.0.0.2 and localhost (so that two
// servers can stand for two hosts), and a self-signed certificate no client trusts.
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path().string();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Tindrelow Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' 2>/dev/null"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key "
        "-out other.pem -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1' 2>/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // "ca.pem", "server.pem", "server.key", "other.pem", "other.key"
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  // Made once per process.
  static const TestPki& shared() {
    static TestPki p;
    return p;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace testing_support
