// Runtime variables: the live table, lookups, setting a value through its
// check and change hooks, and handing the table out at a reload.
#include "vars.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "support.h"

// Owns the live settings table and looks up, changes, walks, frees and hands over its entries. The
// setters by name and by index find an entry and pass it to vars_value_set, which runs the hooks
// and stores the value. Walks by pointer rely on the closing entry with a null name.
VarEntry *Vars_Table = nullptr;

void vars_table_free(VarEntry *table) {
  if (!table) return;
  for (VarEntry *v = table; v->var_name; v++) {
    support_free(v->var_name);
    if (v->var_type == VAR_TYPE_STR) support_free(v->var_str);
  }
  support_free(table);
}

int vars_value_set(Client *c, VarEntry *v, int32_t ival, const char *sval) {
  if (v->var_check) {
    int r = v->var_check(c, v, ival, sval);
    if (r) return r;
  }
  switch (v->var_type) {
  case VAR_TYPE_INT:
    // A zero var_max lifts the upper limit, but var_min still applies: with limits 1 and 0, 5000
    // passes and 0 is refused.
    if ((v->var_max && ival > v->var_max) || ival < v->var_min) return -EINVAL;
    v->var_int = ival;
    break;
  case VAR_TYPE_BOOL:
    v->var_int = ival ? 1 : 0;
    break;
  case VAR_TYPE_STR: {
    // A null string counts as length 0, so it clears the value only where var_min allows an empty
    // one.
    long long len = sval ? static_cast<long long>(strlen(sval)) : 0;
    if ((v->var_max && len > v->var_max) || len < v->var_min) return -EINVAL;
    // Copying before freeing keeps the old value when memory runs out, and lets sval point at the
    // current string.
    char *copy = nullptr;
    if (sval && !(copy = support_strdup(sval))) return -ENOMEM;
    support_free(v->var_str);
    v->var_str = copy;
    break;
  }
  default:
    return -EFAULT;
  }
  // Runs after the store, so the hook sees the new value in v, even when it equals the old one.
  if (v->var_change) v->var_change(c, v);
  return 0;
}

void vars_free() {
  vars_table_free(Vars_Table);
  Vars_Table = nullptr;
}

VarEntry *vars_find_byname(const char *name) {
  if (!name || !Vars_Table) return nullptr;
  for (VarEntry *v = Vars_Table; v->var_name; v++)
    if (strcasecmp(v->var_name, name) == 0) return v;
  return nullptr;
}

int32_t vars_int_get_byname(const char *name) {
  VarEntry *v = vars_find_byname(name);
  return v && v->var_type != VAR_TYPE_STR ? v->var_int : 0;
}

const char *vars_str_get_byname(const char *name) {
  VarEntry *v = vars_find_byname(name);
  return v && v->var_type == VAR_TYPE_STR ? v->var_str : nullptr;
}

int vars_value_set_byname(Client *c, const char *name, int32_t ival, const char *sval) {
  VarEntry *v = vars_find_byname(name);
  if (!v) return -ENOENT;
  return vars_value_set(c, v, ival, sval);
}

int vars_value_set_bynum(Client *c, int index, int32_t ival, const char *sval) {
  if (!Vars_Table || index < 0 || index >= V_COUNT) return -ENOENT;
  return vars_value_set(c, &Vars_Table[index], ival, sval);
}

VarEntry *vars_value_getall() {
  return Vars_Table && Vars_Table->var_name ? Vars_Table : nullptr;
}

VarEntry *vars_value_getnext(VarEntry *v) {
  if (!v || !v->var_name) return nullptr;
  v++;
  return v->var_name ? v : nullptr;
}

int vars_deinit_reload(VarEntry **out) {
  if (!out) return -EINVAL;
  // The block, with every name and string in it, now belongs to the next
  // build, which frees it; this build only reads it until it returns.
  *out = Vars_Table;
  // Vars_Table stays set so lookups still work; calling vars_free after this would release the
  // block the next build now owns.
  return 0;
}

