# Writes the text of IN as a C++ raw string literal into OUT (for #include inside an initializer).
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp" "R\"JOVTEXT(${text})JOVTEXT\"\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
