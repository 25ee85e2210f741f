/*
 * The double's wennet and pruvo: the double talks to no service, so they carry nothing but
 * one marker each. ostrel refers to both and wennet to pruvo, so that the libraries need one
 * another just as the library's own do.
 */
#if defined(COMPANION_WENNET)
int pruvo_double_marker(void);
int wennet_double_marker(void);
int wennet_double_marker(void) { return 1 + pruvo_double_marker(); }
#elif defined(COMPANION_PRUVO)
int pruvo_double_marker(void);
int pruvo_double_marker(void) { return 2; }
#else
#error "define COMPANION_WENNET or COMPANION_PRUVO"
#endif
