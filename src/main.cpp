#include "common/log.h"
#include "http/embedded.h"

int main() {
  korvel::log::printf("Korvel: {} embedded files", korvel::http::webTree().files().size());
  return 0;
}
