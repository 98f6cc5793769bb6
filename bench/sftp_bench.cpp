// Driver of bench/sftp: one upload through the panel's SFTP store, timed by the script.
//   sftp_bench upload HOST PORT USER KEY_FILE REMOTE_FOLDER LOCAL_FILE
#include <cstdio>
#include <string>
#include <vector>

#include "backup/sftp.h"

int main(int argc, char** argv) {
  if (argc != 8 || std::string(argv[1]) != "upload") {
    std::fprintf(stderr, "usage: sftp_bench upload HOST PORT USER KEY_FILE REMOTE_FOLDER LOCAL_FILE\n");
    return 2;
  }
  korvel::backup::SFTPTarget target;
  target.Host = argv[2];
  target.Port = std::stoi(argv[3]);
  target.User = argv[4];
  target.KeyFile = argv[5];
  target.RemotePath = argv[6];
  const auto uploaded = korvel::backup::UploadToSFTP("", {argv[7]}, target);
  if (!uploaded.result) {
    std::fprintf(stderr, "sftp_bench: %s\n", uploaded.result.error().message().c_str());
    return 1;
  }
  return 0;
}
