#include "main/modes.h"
#include "util/log.h"

void listTrunksMode(const std::string&, int64_t) {
  Fatal("Vypis liniek este nie je v tejto verzii k dispozicii.");
}
