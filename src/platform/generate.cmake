# Compiles the application configuration into C++ at configure time: the window and plugin
# settings (config/app.json), the resolved grant table (the capability in
# config/capabilities/ against the manifests in config/permissions/), the built-in page
# (shell-ui/index.html), the window icon's raw pixels and the page-bridge scripts. Nothing
# of it is read from disk when the program runs.

set(cfg ${CORVANE_CONFIG_DIR})
set(gen ${CORVANE_GENERATED_DIR}/platform)
file(MAKE_DIRECTORY ${gen})

file(READ ${cfg}/app.json app_json)
file(READ ${cfg}/permissions/core.json core_json)
file(READ ${cfg}/permissions/corvane.json own_json)
file(READ ${cfg}/permissions/plugins.json plugins_json)

string(JSON dev_url GET ${app_json} devUrl)
string(JSON dist GET ${app_json} frontendDist)
string(JSON default_endpoint GET ${app_json} webService defaultEndpoint)
string(JSON with_global_api GET ${app_json} app withGlobalApi)
string(JSON n_windows LENGTH ${app_json} app windows)
if(NOT n_windows EQUAL 1)
  message(FATAL_ERROR "config/app.json: exactly one window is supported")
endif()
foreach(k label url title width height resizable decorations skipTaskbar visible focus)
  string(JSON win_${k} GET ${app_json} app windows 0 ${k})
endforeach()
string(JSON scheme GET ${app_json} plugins deep-link desktop schemes 0)
string(JSON plugin_config GET ${app_json} plugins)
string(JSON plugin_config_compact GET ${app_json} plugins)
string(REGEX REPLACE "[ \n\t]+" "" plugin_config_compact "${plugin_config_compact}")

function(cpp_bool out value)
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()
cpp_bool(win_resizable_b "${win_resizable}")
cpp_bool(win_decorations_b "${win_decorations}")
cpp_bool(win_skip_taskbar_b "${win_skipTaskbar}")
cpp_bool(win_visible_b "${win_visible}")
cpp_bool(win_focus_b "${win_focus}")
cpp_bool(global_api_b "${with_global_api}")

# --- The grant table ---------------------------------------------------------------------
# A capability grants permissions of three kinds:
#   "core:default"          the default sets of every core group, keys "shell.<group>.<cmd>"
#   "corvane:<permission>"  the program's own manifest, keys are the plain command names
#   "<plugin>:<permission>" a plugin's manifest, keys "plugin.<plugin>.<cmd>"
function(permission_commands out perm)
  set(keys "")
  string(FIND "${perm}" ":" colon)
  string(SUBSTRING "${perm}" 0 ${colon} ns)
  math(EXPR rest "${colon} + 1")
  string(SUBSTRING "${perm}" ${rest} -1 name)
  if(ns STREQUAL "core")
    if(NOT name STREQUAL "default")
      message(FATAL_ERROR "unknown core permission ${perm}")
    endif()
    string(JSON n_groups LENGTH ${core_json})
    math(EXPR last "${n_groups} - 1")
    foreach(i RANGE ${last})
      string(JSON group MEMBER ${core_json} ${i})
      string(JSON n LENGTH ${core_json} ${group} default)
      math(EXPR lastp "${n} - 1")
      foreach(j RANGE ${lastp})
        string(JSON p GET ${core_json} ${group} default ${j})
        string(JSON nc LENGTH ${core_json} ${group} permissions ${p} allow)
        math(EXPR lastc "${nc} - 1")
        foreach(c RANGE ${lastc})
          string(JSON cmd GET ${core_json} ${group} permissions ${p} allow ${c})
          list(APPEND keys "shell.${group}.${cmd}")
        endforeach()
      endforeach()
    endforeach()
  elseif(ns STREQUAL "corvane")
    string(JSON nc LENGTH ${own_json} permissions ${name} allow)
    math(EXPR lastc "${nc} - 1")
    foreach(c RANGE ${lastc})
      string(JSON cmd GET ${own_json} permissions ${name} allow ${c})
      list(APPEND keys "${cmd}")
    endforeach()
  else()
    string(JSON nc LENGTH ${plugins_json} ${ns} permissions ${name} allow)
    math(EXPR lastc "${nc} - 1")
    foreach(c RANGE ${lastc})
      string(JSON cmd GET ${plugins_json} ${ns} permissions ${name} allow ${c})
      list(APPEND keys "plugin.${ns}.${cmd}")
    endforeach()
  endif()
  set(${out} ${keys} PARENT_SCOPE)
endfunction()

string(JSON n_caps LENGTH ${app_json} app security capabilities)
math(EXPR last_cap "${n_caps} - 1")
set(all_keys "")
set(remote_urls "")
foreach(ci RANGE ${last_cap})
  string(JSON cap_file GET ${app_json} app security capabilities ${ci})
  file(READ ${cfg}/${cap_file} cap_json)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cfg}/${cap_file})
  string(JSON cap_local GET ${cap_json} local)
  string(JSON n_win LENGTH ${cap_json} windows)
  math(EXPR last_win "${n_win} - 1")
  set(windows "")
  foreach(w RANGE ${last_win})
    string(JSON wl GET ${cap_json} windows ${w})
    list(APPEND windows "${wl}")
  endforeach()
  # The entries of this capability, in order: local first, then each remote origin.
  set(cap_entries "")
  if(cap_local)
    list(APPEND cap_entries "local|")
  endif()
  string(JSON n_urls LENGTH ${cap_json} remote urls)
  math(EXPR last_url "${n_urls} - 1")
  foreach(u RANGE ${last_url})
    string(JSON url GET ${cap_json} remote urls ${u})
    # Origins only: the permission check compares scheme, host and port, so a pattern with a
    # path, query or fragment would admit more than it says.
    if(NOT url MATCHES "^[a-z][a-z0-9+.-]*://[^/?#]+/?$")
      message(FATAL_ERROR "${cap_file}: remote URL ${url} must be an origin without a path")
    endif()
    list(APPEND cap_entries "remote|${url}")
    list(APPEND remote_urls "${url}")
  endforeach()
  string(JSON n_perms LENGTH ${cap_json} permissions)
  math(EXPR last_perm "${n_perms} - 1")
  foreach(pi RANGE ${last_perm})
    string(JSON perm GET ${cap_json} permissions ${pi})
    permission_commands(keys "${perm}")
    foreach(key IN LISTS keys)
      string(MAKE_C_IDENTIFIER "${key}" kid)
      if(NOT DEFINED entries_${kid})
        set(entries_${kid} "")
        list(APPEND all_keys "${key}")
      endif()
      foreach(e IN LISTS cap_entries)
        foreach(wl IN LISTS windows)
          list(APPEND entries_${kid} "${e}|${wl}")
        endforeach()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# The loader page falls back to the default endpoint, which must be one of the granted origins.
string(REGEX MATCH "^[a-z]+://[^/]+" default_origin "${default_endpoint}")
list(FIND remote_urls "${default_origin}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the default endpoint ${default_endpoint} is not a granted origin")
endif()

list(SORT all_keys)
set(entries_src "")
set(keys_src "")
set(offset 0)
foreach(key IN LISTS all_keys)
  string(MAKE_C_IDENTIFIER "${key}" kid)
  list(LENGTH entries_${kid} n)
  string(APPEND keys_src "    {\"${key}\", ${offset}, ${n}},\n")
  foreach(e IN LISTS entries_${kid})
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 kind)
    list(GET parts 1 url)
    list(GET parts 2 wl)
    if(kind STREQUAL "local")
      string(APPEND entries_src "    {GrantContext::kLocal, \"\", \"${wl}\"},\n")
    else()
      string(APPEND entries_src "    {GrantContext::kRemote, \"${url}\", \"${wl}\"},\n")
    endif()
  endforeach()
  math(EXPR offset "${offset} + ${n}")
endforeach()

set(origins_src "")
foreach(url IN LISTS remote_urls)
  string(APPEND origins_src "    \"${url}\",\n")
endforeach()

file(WRITE ${gen}/grants.inc.tmp
"// Generated from config/: the resolved grant table. Do not edit.\n"
"inline constexpr GrantEntryDef kGrantEntries[] = {\n${entries_src}};\n"
"// Sorted by key.\n"
"inline constexpr GrantKeyDef kGrantKeys[] = {\n${keys_src}};\n"
"inline constexpr std::string_view kRemoteOrigins[] = {\n${origins_src}};\n")
configure_file(${gen}/grants.inc.tmp ${gen}/grants.inc COPYONLY)

# --- Bytes and texts ---------------------------------------------------------------------
function(bytes_of out file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

file(READ ${CMAKE_SOURCE_DIR}/shell-ui/index.html page)
string(REPLACE "@CORVANE_DEFAULT_ENDPOINT@" "${default_endpoint}" page "${page}")
file(WRITE ${gen}/index.html.tmp "${page}")
configure_file(${gen}/index.html.tmp ${gen}/index.html COPYONLY)
bytes_of(page_bytes ${gen}/index.html)
bytes_of(icon_bytes ${cfg}/icons/32x32.rgba)
file(SIZE ${cfg}/icons/32x32.rgba icon_size)
if(NOT icon_size EQUAL 4096)
  message(FATAL_ERROR "config/icons/32x32.rgba must hold 32x32 RGBA pixels")
endif()

foreach(js core deep_link log)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/js/${js}.js js_${js})
endforeach()

file(WRITE ${gen}/app_config.inc.tmp
"// Generated from config/app.json, shell-ui/ and src/platform/js/. Do not edit.\n"
"inline constexpr char kDevUrl[] = \"${dev_url}\";\n"
"inline constexpr char kFrontendDist[] = \"${dist}\";\n"
"inline constexpr char kDefaultEndpoint[] = \"${default_endpoint}\";\n"
"inline constexpr bool kWithGlobalApi = ${global_api_b};\n"
"inline constexpr char kWindowLabel[] = \"${win_label}\";\n"
"inline constexpr char kWindowPage[] = \"${win_url}\";\n"
"inline constexpr char kWindowTitle[] = \"${win_title}\";\n"
"inline constexpr int kWindowWidth = ${win_width};\n"
"inline constexpr int kWindowHeight = ${win_height};\n"
"inline constexpr bool kWindowResizable = ${win_resizable_b};\n"
"inline constexpr bool kWindowDecorations = ${win_decorations_b};\n"
"inline constexpr bool kWindowSkipTaskbar = ${win_skip_taskbar_b};\n"
"inline constexpr bool kWindowVisible = ${win_visible_b};\n"
"inline constexpr bool kWindowFocus = ${win_focus_b};\n"
"inline constexpr char kDeepLinkScheme[] = \"${scheme}\";\n"
"inline constexpr char kPluginConfig[] = R\"JSON(${plugin_config_compact})JSON\";\n"
"inline constexpr unsigned char kIndexHtml[] = {${page_bytes}};\n"
"inline constexpr unsigned char kWindowIconRgba[] = {${icon_bytes}};\n"
"inline constexpr char kCoreScript[] = R\"JS(${js_core})JS\";\n"
"inline constexpr char kDeepLinkScript[] = R\"JS(${js_deep_link})JS\";\n"
"inline constexpr char kLogScript[] = R\"JS(${js_log})JS\";\n")
configure_file(${gen}/app_config.inc.tmp ${gen}/app_config.inc COPYONLY)

set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${cfg}/app.json ${cfg}/permissions/core.json ${cfg}/permissions/corvane.json
             ${cfg}/permissions/plugins.json ${CMAKE_SOURCE_DIR}/shell-ui/index.html
             ${cfg}/icons/32x32.rgba ${CMAKE_CURRENT_SOURCE_DIR}/js/core.js
             ${CMAKE_CURRENT_SOURCE_DIR}/js/deep_link.js ${CMAKE_CURRENT_SOURCE_DIR}/js/log.js)
