#include "main/modes.h"
#include "util/log.h"

void encryptPasswordMode(const std::string&) {
  Fatal("Sifrovanie hesla este nie je v tejto verzii k dispozicii.");
}
