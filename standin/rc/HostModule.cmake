# Resource scripts of modules (plug-in libraries, and the stand-in runtime
# itself), as the stand-in runtime reads them.
#
# Off Windows a script goes through the C preprocessor as the resource
# compiler runs it: RC_INVOKED defined, the script's directory on the include
# path, and stand-ins for the Windows headers (the reader knows the standard
# style and version names itself). Line markers stay, so that the reader's
# messages name the script's own lines.
set(HOST_MODULE_DIR ${CMAKE_CURRENT_LIST_DIR})

# host_preprocess_resource_script(<script.rc> <out-dir> <out-var>): a rule
# that writes the preprocessed script to <out-dir>/<name>.i, whose path goes
# to <out-var>.
function(host_preprocess_resource_script script out_dir out_var)
  get_filename_component(rc "${script}" ABSOLUTE)
  get_filename_component(rc_dir "${rc}" DIRECTORY)
  get_filename_component(rc_name "${rc}" NAME)
  set(pre ${out_dir}/${rc_name}.i)
  add_custom_command(
    OUTPUT ${pre}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_C_COMPILER} -E -undef -nostdinc -x c -DRC_INVOKED -I${rc_dir}
            -I${HOST_MODULE_DIR}/rc_include -MD -MF ${pre}.d -MT ${pre} -o ${pre} ${rc}
    DEPFILE ${pre}.d
    DEPENDS ${rc}
    COMMENT "Preprocessing resource script ${rc_name}"
    VERBATIM)
  set(${out_var} ${pre} PARENT_SCOPE)
endfunction()

# host_add_module_resources(<target> <script.rc>...): makes the module
# <target> carry its resource script, compiled in behind the exported function
# HostModuleResourceScript, which the runtime calls when it loads the module.
# Several scripts are preprocessed one by one and carried as one (each with
# its own line markers), as if the first included the others.
#
# On Windows the scripts are the module's real resources instead: windres
# compiles each one into the image, and the runtime reads them with the
# system's resource calls.
function(host_add_module_resources target)
  if(WIN32)
    foreach(script IN LISTS ARGN)
      get_filename_component(rc "${script}" ABSOLUTE)
      get_filename_component(rc_dir "${rc}" DIRECTORY)
      target_sources(${target} PRIVATE ${rc})
      # windres reads UTF-8 only where a script says so; say it for all.
      set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                   -c 65001 -I${rc_dir})
    endforeach()
    return()
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(pres)
  foreach(script IN LISTS ARGN)
    host_preprocess_resource_script(${script} ${out_dir} pre)
    list(APPEND pres ${pre})
  endforeach()
  list(GET ARGN 0 first)
  get_filename_component(rc_name "${first}" NAME)
  set(src ${out_dir}/${rc_name}.cpp)
  string(REPLACE ";" "|" inputs "${pres}")
  add_custom_command(
    OUTPUT ${src}
    COMMAND ${CMAKE_COMMAND} "-DINPUTS=${inputs}" -DOUTPUT=${src}
            -P ${HOST_MODULE_DIR}/EmbedResources.cmake
    DEPENDS ${pres} ${HOST_MODULE_DIR}/EmbedResources.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${src})
endfunction()
