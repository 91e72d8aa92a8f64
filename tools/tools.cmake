# Release files built from the repository at build time: the helper image archive for amd64 (kept
# in the build tree for tests and the demo), the helper payload and the image manifest that the
# executable embeds. All three come out byte for byte the same on every build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QV_RELEASE_TOOL ${CMAKE_CURRENT_LIST_DIR}/release.py)
file(GLOB_RECURSE QV_PAYLOAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/*)
set(QV_IMAGE_DIR ${CMAKE_BINARY_DIR}/helper-images)
set(QV_BUILT_IMAGE ${QV_IMAGE_DIR}/helper-linux-amd64.tar.gz)
set(QV_BUILT_PAYLOAD ${CMAKE_BINARY_DIR}/release/helper-payload.tar.gz)
set(QV_BUILT_MANIFEST ${CMAKE_BINARY_DIR}/release/image-manifest.json)

# With QV_IMAGE_PADDING_MIB the image carries one more layer of that much filler (the demo's, so
# that its transfer takes long enough to be watched); payload and manifest name the larger image.
if(QV_IMAGE_PADDING_MIB GREATER 0)
  set(QV_PLAIN_IMAGE ${CMAKE_BINARY_DIR}/release/helper-linux-amd64.plain.tar.gz)
  math(EXPR QV_IMAGE_PADDING_BYTES "${QV_IMAGE_PADDING_MIB} * 1048576")
  add_custom_command(
    OUTPUT ${QV_BUILT_IMAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_IMAGE_DIR}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/support/padded_image.py
            ${QV_PLAIN_IMAGE} ${QV_BUILT_IMAGE} ${QV_IMAGE_PADDING_BYTES}
    DEPENDS ${QV_PLAIN_IMAGE} ${CMAKE_SOURCE_DIR}/tests/support/padded_image.py
    COMMENT "Padding the helper image archive to ${QV_IMAGE_PADDING_MIB} MiB more")
else()
  set(QV_PLAIN_IMAGE ${QV_BUILT_IMAGE})
endif()
add_custom_command(
  OUTPUT ${QV_PLAIN_IMAGE}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} image --arch amd64
          --payload-dir ${CMAKE_SOURCE_DIR}/payload --output ${QV_PLAIN_IMAGE}
  DEPENDS ${QV_PAYLOAD_SOURCES} ${QV_RELEASE_TOOL}
  COMMENT "Building the helper image archive (amd64)")
add_custom_command(
  OUTPUT ${QV_BUILT_PAYLOAD}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} payload --payload-dir ${CMAKE_SOURCE_DIR}/payload
          --image amd64=${QV_BUILT_IMAGE} --output ${QV_BUILT_PAYLOAD}
  DEPENDS ${QV_PAYLOAD_SOURCES} ${QV_RELEASE_TOOL} ${QV_BUILT_IMAGE}
  COMMENT "Packing the helper payload")
add_custom_command(
  OUTPUT ${QV_BUILT_MANIFEST}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} manifest --payload ${QV_BUILT_PAYLOAD}
          --image amd64=${QV_BUILT_IMAGE} --output ${QV_BUILT_MANIFEST}
  DEPENDS ${QV_RELEASE_TOOL} ${QV_BUILT_PAYLOAD} ${QV_BUILT_IMAGE}
  COMMENT "Writing the image manifest")
add_custom_target(qv_release_files ALL DEPENDS ${QV_BUILT_IMAGE} ${QV_BUILT_PAYLOAD}
                  ${QV_BUILT_MANIFEST})

set(QV_PAYLOAD_FILE ${QV_BUILT_PAYLOAD})
set(QV_MANIFEST_FILE ${QV_BUILT_MANIFEST})
# The embedding step reads these files; as a target-level dependency the release commands run
# once, before it, even in parallel builds (the embedding target is defined after this file).
cmake_language(DEFER CALL add_dependencies qv_embedded qv_release_files)

# The runnable helper image for the simulated NAS's real Docker Engine: the same archive with
# this machine's Node.js and the libraries it links as a first layer, and its own payload and
# manifest. Built for the engine tests only (about 38 MB instead of a few kB).
find_program(QV_NODE_RUNTIME node)
set(QV_ENGINE_DIR ${CMAKE_BINARY_DIR}/engine-images)
set(QV_ENGINE_IMAGE ${QV_ENGINE_DIR}/helper-images/helper-linux-amd64.tar.gz)
set(QV_ENGINE_PAYLOAD ${QV_ENGINE_DIR}/release/helper-payload.tar.gz)
set(QV_ENGINE_MANIFEST ${QV_ENGINE_DIR}/release/image-manifest.json)
add_custom_command(
  OUTPUT ${QV_ENGINE_IMAGE}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} image --arch amd64
          --payload-dir ${CMAKE_SOURCE_DIR}/payload --runtime ${QV_NODE_RUNTIME}
          --output ${QV_ENGINE_IMAGE}
  DEPENDS ${QV_PAYLOAD_SOURCES} ${QV_RELEASE_TOOL} ${QV_NODE_RUNTIME}
  COMMENT "Building the runnable helper image archive (amd64, with Node.js)")
add_custom_command(
  OUTPUT ${QV_ENGINE_PAYLOAD} ${QV_ENGINE_MANIFEST}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} payload --payload-dir ${CMAKE_SOURCE_DIR}/payload
          --image amd64=${QV_ENGINE_IMAGE} --output ${QV_ENGINE_PAYLOAD}
  COMMAND Python3::Interpreter ${QV_RELEASE_TOOL} manifest --payload ${QV_ENGINE_PAYLOAD}
          --image amd64=${QV_ENGINE_IMAGE} --output ${QV_ENGINE_MANIFEST}
  DEPENDS ${QV_PAYLOAD_SOURCES} ${QV_RELEASE_TOOL} ${QV_ENGINE_IMAGE}
  COMMENT "Packing the runnable image's payload and manifest")
add_custom_target(qv_engine_images DEPENDS ${QV_ENGINE_IMAGE} ${QV_ENGINE_PAYLOAD}
                  ${QV_ENGINE_MANIFEST})
