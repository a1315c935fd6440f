// dbstress: a MongoDB load generator. Run without arguments in a directory
// that holds db.json.
#include "stress.h"

int main() { Orvell(); }
