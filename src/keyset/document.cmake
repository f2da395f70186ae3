# The key set document parser.
tarvelo_library(tarvelo_keyset_document SOURCES document.cc DEPS tarvelo_base tarvelo_token)

tarvelo_test(keyset_document_test SOURCES document_test.cc DEPS tarvelo_keyset_document
  tarvelo_token_testing)
