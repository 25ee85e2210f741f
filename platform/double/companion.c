/*
 * The double's wennet and pruvo: the double talks to no service, so they carry nothing but
 * one marker each, which ostrel references so that it really needs them, as the library does.
 */
#if defined(COMPANION_WENNET)
int wennet_double_marker(void) { return 1; }
#elif defined(COMPANION_PRUVO)
int pruvo_double_marker(void) { return 2; }
#else
#error "define COMPANION_WENNET or COMPANION_PRUVO"
#endif
