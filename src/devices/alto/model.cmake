set(HALCY_PRODUCT_ID_ALTO_1 "0x0A01" CACHE STRING "USB product id of the first Alto variant")
set(HALCY_PRODUCT_ID_ALTO_2 "0x0A02" CACHE STRING "USB product id of the second Alto variant")
set(HALCY_MODEL_alto_PRODUCTS ${HALCY_PRODUCT_ID_ALTO_1} ${HALCY_PRODUCT_ID_ALTO_2})
