# qor_embed_text(OUT_CPP INPUT NAMESPACE FUNCTION): generates OUT_CPP defining
# `std::string_view NAMESPACE::FUNCTION()` that returns INPUT's text, so data tables of the source
# tree are built into the program. Reconfigures when INPUT changes.
function(qor_embed_text out_cpp input namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} QOR_EMBED_TEXT)
  set(QOR_EMBED_NAMESPACE ${namespace})
  set(QOR_EMBED_FUNCTION ${function})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/EmbedText.cpp.in ${out_cpp} @ONLY)
endfunction()
