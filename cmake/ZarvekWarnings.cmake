# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra)

if(ZARVEK_SANITIZE AND ZARVEK_TSAN)
  message(FATAL_ERROR "ZARVEK_SANITIZE and ZARVEK_TSAN cannot be combined")
endif()
if(ZARVEK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZARVEK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
