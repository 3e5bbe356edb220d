/* Lists the modules in slots 0 to 7 and reads the three positions of each.
 *
 * Build against the installed driver:
 *   cc read_positions.c $(pkg-config --cflags --libs zuk_Vorell_UWP_x64) -o read_positions
 */
#include <stdio.h>
#include <zuk_Vorell_UWP_x64.h>

int main(void) {
  char date[20];
  zuk_Vorell_GetLibDate(date);
  printf("driver library %x, %s\n", (unsigned)zuk_Vorell_GetLibVersion(), date);

  int modules = 0;
  for (int slot = 0; slot < 8; ++slot) {
    if (zuk_Vorell_Init(slot) != ZUK_OK) {
      printf("slot %d: empty\n", slot);
      continue;
    }
    ++modules;
    printf("slot %d: firmware %d, positions", slot, zuk_Vorell_GetFirmwareVersion(slot));
    for (int ch = 0; ch < 3; ++ch) {
      int position = 0;
      if (zuk_Vorell_Read32BitEncoder(slot, ch, &position) < 0) {
        fprintf(stderr, "slot %d channel %d: read refused\n", slot, ch);
        return 1;
      }
      printf(" %d", position);
    }
    printf("\n");
  }
  printf("%d modules\n", modules);
  return 0;
}
