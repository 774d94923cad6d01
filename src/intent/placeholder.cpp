// placeholder until the module lands
namespace gatrix {}
