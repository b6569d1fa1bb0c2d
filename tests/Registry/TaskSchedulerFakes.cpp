/*
 * Renders wide text, BSTRs and VARIANTs as plain strings for the journal, and holds the
 * FakeDefinition getters, which read members of FakeParts and so need that type complete.
 */
#include "TaskSchedulerFakes.h"

namespace TaskSchedulerFakes {

std::string Narrow(const wchar_t* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

// A null BSTR prints as <null> and an empty one as nothing. COM treats the two alike, but a test
// may need to tell which was passed.
std::string Text(BSTR text) { return text ? Narrow(text, ::SysStringLen(text)) : "<null>"; }

std::string VariantText(const VARIANT& v)
{
    if (v.vt == VT_EMPTY) return "VT_EMPTY";
    if (v.vt == VT_BSTR) return "VT_BSTR '" + Text(v.bstrVal) + "'";
    return "VT " + std::to_string(v.vt);
}

HRESULT FakeDefinition::get_RegistrationInfo(IRegistrationInfo** info)
{
    return _parts.registrationInfo.HandOut(Call("get_RegistrationInfo"), info);
}
HRESULT FakeDefinition::get_Principal(IPrincipal** principal)
{
    return _parts.principal.HandOut(Call("get_Principal"), principal);
}
HRESULT FakeDefinition::get_Settings(ITaskSettings** settings)
{
    return _parts.settings.HandOut(Call("get_Settings"), settings);
}
HRESULT FakeDefinition::get_Triggers(ITriggerCollection** triggers)
{
    return _parts.triggers.HandOut(Call("get_Triggers"), triggers);
}
HRESULT FakeDefinition::get_Actions(IActionCollection** actions)
{
    return _parts.actions.HandOut(Call("get_Actions"), actions);
}

}  // namespace TaskSchedulerFakes
